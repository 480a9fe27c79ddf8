// The simulated CH341 adapter library: the functions of ch341_api.h in front of W25Q80-class
// flash models, one for each adapter of sim.conf's adapters=N, for machines without the maker's
// Windows-only library.
//
// Its state folder, the keys of sim.conf and the format of sim-trace.log are described once, in
// "The simulated adapter" in docs/development.md; this file is their implementation.
//
// unplug_after=N counts every CH341StreamSPI4 call on its index while the adapter is plugged in,
// opened or not, and every transaction of a NimbrelStreamBatch as one, so that an adapter can go
// in the middle of a batch. The clip carries the flash's supply: pulling the adapter out or
// taking the clip off (flash=0) cuts the flash's power.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "AdapterSettings.h"
#include "SimState.h"
#include "ch341_api.h"

namespace {

using simstate::hex;
using simstate::SimState;

constexpr intptr_t kHandle = 1;
constexpr intptr_t kNoHandle = -1;
constexpr uint32_t kChipVersion = 0x30;
// The flash sits on D0: the select pins driven, pin 0 picked.
constexpr uint32_t kFlashSelect = kChipSelectDriven;
// MISO is pulled up: with nothing driving it every byte reads all ones.
constexpr uint8_t kFloating = 0xFF;
// A simulated CH341A: its SPI clock is fixed near 1.5 MHz, as the chip's, whatever
// NimbrelConfigure asks for.
constexpr uint64_t kSpiClockHz = 1'500'000;

std::string hex_byte(uint32_t value) {
    const auto byte = static_cast<uint8_t>(value);
    return hex(std::span(&byte, 1));
}

// A trace line's start: what a transaction sent, before the reply replaces the bytes. A
// transaction of a batch says which of how many it is.
std::string stream_text(uint32_t chip_select, uint32_t length, std::span<const uint8_t> bytes,
                        const std::string& batch = "") {
    return batch + "cs=" + hex_byte(chip_select) + " len=" + std::to_string(length) + " tx=" + hex(bytes);
}

// The trace line of a batch as a whole, for one that never reached the flash.
std::string batch_text(uint32_t chip_select, uint32_t count) {
    return "batch=" + std::to_string(count) + " cs=" + hex_byte(chip_select);
}

// One adapter of the state folder, with its own flash, faults and trace.
class SimAdapter {
public:
    // Its bytes take no time of their own, yet stand for a CH341A's at 1.5 MHz.
    SimAdapter(const std::filesystem::path& folder, uint32_t index) : state_(folder, index) {
        state_.flash().set_bus_time(true);
    }

    void refresh() { state_.refresh(); }
    void write_through() { state_.write_through(); }
    std::chrono::microseconds latency() const { return state_.conf().usb_latency; }
    const simstate::SimConf& conf() const { return state_.conf(); }
    bool present() const { return state_.present(); }

    intptr_t open_device();
    uint32_t get_version() const;
    int32_t set_stream(uint32_t mode);
    // The transactions of `lengths` back to back in `buffer`, each under its own chip select; a
    // batch (NimbrelStreamBatch) marks each of its lines in the trace.
    int32_t stream(uint32_t chip_select, std::span<const uint32_t> lengths, uint8_t* buffer, bool batch);
    // A batch without lengths, or with a transaction of none: nothing reaches the flash.
    int32_t refuse_batch(uint32_t chip_select, uint32_t count);

private:
    // The host's handle dies with the USB device: after a replug it must open it again.
    bool opened() const { return opened_at_ && *opened_at_ == state_.plug_count(); }
    const char* failure() const { return state_.present() ? nullptr : "unplugged"; }
    // One transaction; `label` starts its trace line.
    bool transact(uint32_t chip_select, uint32_t length, uint8_t* buffer, const std::string& label);

    SimState state_;
    std::optional<int> opened_at_;  // the plug count when the handle was opened
};

intptr_t SimAdapter::open_device() {
    if (failure() != nullptr) return kNoHandle;
    opened_at_ = state_.plug_count();
    return kHandle;
}

uint32_t SimAdapter::get_version() const { return failure() == nullptr && opened() ? kChipVersion : 0; }

int32_t SimAdapter::set_stream(uint32_t mode) {
    const char* failed = failure();
    state_.trace([&] { return "mode=" + hex_byte(mode) + (failed != nullptr ? std::string(" failed=") + failed : ""); });
    return failed == nullptr ? 1 : 0;
}

int32_t SimAdapter::stream(uint32_t chip_select, std::span<const uint32_t> lengths, uint8_t* buffer, bool batch) {
    bool all = true;
    size_t at = 0;
    for (size_t k = 0; k < lengths.size(); ++k) {
        const std::string label =
            batch && state_.conf().trace ? "batch=" + std::to_string(k + 1) + "/" + std::to_string(lengths.size()) + " " : "";
        all = transact(chip_select, lengths[k], buffer != nullptr ? buffer + at : nullptr, label) && all;
        at += lengths[k];
    }
    return all ? 1 : 0;
}

int32_t SimAdapter::refuse_batch(uint32_t chip_select, uint32_t count) {
    state_.trace([&] { return batch_text(chip_select, count) + " failed=bad-lengths"; });
    if (state_.present()) state_.count_unplug_unit();
    return 0;
}

bool SimAdapter::transact(uint32_t chip_select, uint32_t length, uint8_t* buffer, const std::string& label) {
    const std::span<uint8_t> bytes(buffer, buffer != nullptr ? length : 0);
    const std::string sent = state_.conf().trace ? stream_text(chip_select, length, bytes, label) : "";
    const char* failed = failure();
    if (failed == nullptr && !opened()) failed = "not-opened";
    if (failed == nullptr && buffer == nullptr && length != 0) failed = "no-buffer";
    if (failed != nullptr) {
        state_.trace([&] { return sent + " failed=" + failed; });
        if (state_.present()) state_.count_unplug_unit();
        return false;
    }
    // A loose clip: the flash keeps its supply, but nothing reaches it and MISO floats.
    const bool loose = state_.count_call_loose();
    if (chip_select == kFlashSelect && state_.powered() && !loose) {
        auto& flash = state_.flash();
        flash.select();
        for (uint8_t& byte : bytes) byte = state_.exchange(byte, kSpiClockHz);
        flash.deselect();
    } else {
        std::fill(bytes.begin(), bytes.end(), kFloating);
    }
    state_.trace([&] { return sent + " rx=" + hex(bytes); });
    state_.count_unplug_unit();
    return true;
}

// The adapters of the state folder: indexes 0 to adapters-1 of sim.conf, each made at its first
// call but NimbrelDescribeDevice. A call on any other index fails; index 0's trace says so.
class Simulator {
public:
    Simulator();

    // The adapter at `index` with sim.conf taken into account, or nothing.
    SimAdapter* find(uint32_t index);
    // Index 0's trace, for a call on an index that does not exist; line() is built only while
    // index 0 traces.
    template <typename Line>
    void trace_missing(Line line) {
        if (!conf(0).trace) return;
        if (const std::string text = line(); !text.empty())
            std::ofstream(folder_ / "sim-trace.log", std::ios::app) << text << " failed=no-device\n";
    }
    // What NimbrelDescribeDevice says: nothing while the adapter is unplugged. An adapter not yet
    // used is described from sim.conf alone: its flash is loaded only by the process that opens
    // it, which holds its lock, and so sees what the last holder wrote.
    std::string describe(uint32_t index);

private:
    // sim.conf as adapter `index` sees it.
    const simstate::SimConf& conf(uint32_t index);

    struct Watched {
        simstate::ConfWatcher watcher;
        simstate::SimConf conf;
    };

    std::filesystem::path folder_;
    std::string description_;  // what describe says of every adapter here that is plugged in
    std::map<uint32_t, Watched> confs_;
    std::map<uint32_t, SimAdapter> made_;
};

const simstate::SimConf& Simulator::conf(uint32_t index) {
    Watched& watched =
        confs_.try_emplace(index, Watched{simstate::ConfWatcher(folder_ / "sim.conf", index), {}}).first->second;
    if (const auto now = watched.watcher.poll()) watched.conf = *now;
    return watched.conf;
}

Simulator::Simulator() : folder_(simstate::state_folder()) {
    std::error_code error;
    const std::filesystem::path real = std::filesystem::canonical(folder_, error);
    description_ = "kind=simulated\nstate=" + (error ? folder_ : real).string() + "\nspi_clock_hz=" +
                   std::to_string(kSpiClockHz) + "\n";
}

SimAdapter* Simulator::find(uint32_t index) {
    // Once made, an adapter's own sim.conf says how many there are (a key of every index); index
    // 0 is always there. Only a first call on another index asks sim.conf on its own.
    if (const auto made = made_.find(index); made != made_.end()) {
        made->second.refresh();
        return index < made->second.conf().adapters ? &made->second : nullptr;
    }
    if (index != 0 && index >= conf(0).adapters) return nullptr;
    SimAdapter& adapter = made_.try_emplace(index, folder_, index).first->second;
    adapter.refresh();
    return &adapter;
}

std::string Simulator::describe(uint32_t index) {
    if (const auto made = made_.find(index); made != made_.end()) {
        made->second.refresh();
        return index < made->second.conf().adapters && made->second.present() ? description_ : std::string();
    }
    const simstate::SimConf& seen = conf(index);
    if (index >= seen.adapters) return {};
    if (!simstate::plugged_in(seen)) {
        SimState::record_power_cut(folder_, index);
        return {};
    }
    return description_;
}

std::mutex g_mutex;
std::optional<Simulator> g_simulator;

// Every entry point: one lock around all state, made at the first call. `call` runs on the
// adapter at `index`, with its configured USB latency spent outside the lock so that it delays
// only the caller; without one, the call fails and `missing` goes into the trace.
template <typename Result, typename Call, typename Missing>
Result enter(uint32_t index, Result failed, Call call, Missing missing) {
    const auto started = std::chrono::steady_clock::now();
    std::chrono::microseconds latency{0};
    Result result = failed;
    {
        const std::lock_guard lock(g_mutex);
        try {
            if (!g_simulator) g_simulator.emplace();
            if (SimAdapter* adapter = g_simulator->find(index)) {
                latency = adapter->latency();
                result = call(*adapter);
                adapter->write_through();
            } else {
                g_simulator->trace_missing(missing);
            }
        } catch (const std::exception& error) {
            std::fprintf(stderr, "ch341sim: %s\n", error.what());
            result = failed;
        }
    }
    std::this_thread::sleep_until(started + latency);
    return result;
}

// OpenDevice and GetVerIC leave no line in the trace.
std::string untraced() { return {}; }

}  // namespace

extern "C" {

intptr_t CH341_CALL CH341OpenDevice(uint32_t index) {
    return enter(index, kNoHandle, [](SimAdapter& sim) { return sim.open_device(); }, untraced);
}

uint32_t CH341_CALL CH341GetVerIC(uint32_t index) {
    return enter(index, uint32_t{0}, [](SimAdapter& sim) { return sim.get_version(); }, untraced);
}

int32_t CH341_CALL CH341SetStream(uint32_t index, uint32_t mode) {
    return enter(
        index, int32_t{0}, [&](SimAdapter& sim) { return sim.set_stream(mode); },
        [&] { return "mode=" + hex_byte(mode); });
}

int32_t CH341_CALL CH341StreamSPI4(uint32_t index, uint32_t chip_select, uint32_t length, void* buffer) {
    auto* bytes = static_cast<uint8_t*>(buffer);
    return enter(
        index, int32_t{0}, [&](SimAdapter& sim) { return sim.stream(chip_select, std::span(&length, 1), bytes, false); },
        [&] { return stream_text(chip_select, length, std::span(bytes, bytes != nullptr ? length : 0)); });
}

int32_t CH341_CALL NimbrelStreamBatch(uint32_t index, uint32_t chip_select, uint32_t count, const uint32_t* lengths,
                                      void* buffer) {
    auto* bytes = static_cast<uint8_t*>(buffer);
    return enter(
        index, int32_t{0},
        [&](SimAdapter& sim) {
            if (!valid_batch_lengths(count, lengths)) return sim.refuse_batch(chip_select, count);
            return sim.stream(chip_select, std::span(lengths, count), bytes, true);
        },
        [&] { return batch_text(chip_select, count); });
}

int32_t CH341_CALL NimbrelConfigure(uint32_t index, const char* settings) {
    return index < kMostAdapters && clock_setting(settings) ? 1 : 0;
}

int32_t CH341_CALL NimbrelDescribeDevice(uint32_t index, char* buffer, uint32_t size) {
    const std::lock_guard lock(g_mutex);
    try {
        if (!g_simulator) g_simulator.emplace();
        return put_description(g_simulator->describe(index), buffer, size);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "ch341sim: %s\n", error.what());
        return 0;
    }
}

}  // extern "C"
