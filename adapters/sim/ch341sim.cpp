// The simulated CH341 adapter library: the four functions of ch341_api.h in front of a
// W25Q80-class flash model, for machines without the maker's Windows-only library.
//
// Its state folder, the keys of sim.conf and the format of sim-trace.log are described once, in
// "The simulated adapter" in docs/development.md; this file is their implementation.
//
// unplug_after=N counts every CH341StreamSPI4 call on index 0 while the adapter is plugged in,
// opened or not. The clip carries the flash's supply: pulling the adapter out or taking the
// clip off (flash=0) cuts the flash's power.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "SimState.h"
#include "ch341_api.h"

namespace {

using simstate::SimState;

constexpr intptr_t kHandle = 1;
constexpr intptr_t kNoHandle = -1;
constexpr uint32_t kChipVersion = 0x30;
// Chip select bit 7 enables the select pins, bits 0-1 pick D0 to D2; the flash sits on D0.
constexpr uint32_t kFlashSelect = 0x80;
// MISO is pulled up: with nothing driving it every byte reads all ones.
constexpr uint8_t kFloating = 0xFF;

std::string hex(std::span<const uint8_t> bytes) {
    constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const uint8_t byte : bytes) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0x0F];
    }
    return text;
}

std::string hex_byte(uint32_t value) {
    const auto byte = static_cast<uint8_t>(value);
    return hex(std::span(&byte, 1));
}

class Simulator {
public:
    Simulator() : state_(simstate::state_folder()) {}

    // Takes a changed sim.conf into account; the first step of every call.
    void refresh() { state_.refresh(); }
    // Writes what programs and erases have finished into sim-flash.bin; the last step.
    void write_through() { state_.write_through(); }
    std::chrono::microseconds latency() const { return state_.conf().usb_latency; }

    intptr_t open_device(uint32_t index);
    uint32_t get_version(uint32_t index) const;
    int32_t set_stream(uint32_t index, uint32_t mode);
    int32_t stream_spi4(uint32_t index, uint32_t chip_select, uint32_t length, uint8_t* buffer);

private:
    // The host's handle dies with the USB device: after a replug it must open it again.
    bool opened() const { return opened_at_ && *opened_at_ == state_.plug_count(); }
    const char* failure(uint32_t index) const;
    // Appends line() to the trace; the text is built only while tracing is on.
    template <typename Line>
    void trace(Line line) const;

    SimState state_;
    std::optional<int> opened_at_;  // the plug count when the handle was opened
};

const char* Simulator::failure(uint32_t index) const {
    if (index != 0) return "no-device";
    if (!state_.present()) return "unplugged";
    return nullptr;
}

template <typename Line>
void Simulator::trace(Line line) const {
    if (!state_.conf().trace) return;
    std::ofstream(state_.folder() / "sim-trace.log", std::ios::app) << line() << '\n';
}

intptr_t Simulator::open_device(uint32_t index) {
    if (failure(index) != nullptr) return kNoHandle;
    opened_at_ = state_.plug_count();
    return kHandle;
}

uint32_t Simulator::get_version(uint32_t index) const {
    return failure(index) == nullptr && opened() ? kChipVersion : 0;
}

int32_t Simulator::set_stream(uint32_t index, uint32_t mode) {
    const char* failed = failure(index);
    trace([&] { return "mode=" + hex_byte(mode) + (failed != nullptr ? std::string(" failed=") + failed : ""); });
    return failed == nullptr ? 1 : 0;
}

int32_t Simulator::stream_spi4(uint32_t index, uint32_t chip_select, uint32_t length, uint8_t* buffer) {
    const std::span<uint8_t> bytes(buffer, buffer != nullptr ? length : 0);
    // Taken before the reply replaces the bytes, and only when there is a trace to write.
    const std::string sent =
        state_.conf().trace ? "cs=" + hex_byte(chip_select) + " len=" + std::to_string(length) + " tx=" + hex(bytes) : "";
    const char* failed = failure(index);
    if (failed == nullptr && !opened()) failed = "not-opened";
    if (failed == nullptr && buffer == nullptr && length != 0) failed = "no-buffer";
    if (failed != nullptr) {
        trace([&] { return sent + " failed=" + failed; });
        if (index == 0 && state_.present()) state_.count_unplug_unit();
        return 0;
    }
    if (chip_select == kFlashSelect && state_.powered()) {
        auto& flash = state_.flash();
        flash.select();
        for (uint8_t& byte : bytes) byte = flash.exchange(byte);
        flash.deselect();
    } else {
        std::fill(bytes.begin(), bytes.end(), kFloating);
    }
    trace([&] { return sent + " rx=" + hex(bytes); });
    state_.count_unplug_unit();
    return 1;
}

std::mutex g_mutex;
std::optional<Simulator> g_simulator;

// Every entry point: one lock around all state, the state made at the first call, and the
// configured USB latency spent outside the lock so that it delays only the caller.
template <typename Result, typename Call>
Result enter(Result failed, Call call) {
    const auto started = std::chrono::steady_clock::now();
    std::chrono::microseconds latency{0};
    Result result = failed;
    {
        const std::lock_guard lock(g_mutex);
        try {
            if (!g_simulator) g_simulator.emplace();
            g_simulator->refresh();
            latency = g_simulator->latency();
            result = call(*g_simulator);
            g_simulator->write_through();
        } catch (const std::exception& error) {
            std::fprintf(stderr, "ch341sim: %s\n", error.what());
            result = failed;
        }
    }
    std::this_thread::sleep_until(started + latency);
    return result;
}

}  // namespace

extern "C" {

intptr_t CH341_CALL CH341OpenDevice(uint32_t index) {
    return enter(kNoHandle, [&](Simulator& sim) { return sim.open_device(index); });
}

uint32_t CH341_CALL CH341GetVerIC(uint32_t index) {
    return enter(uint32_t{0}, [&](Simulator& sim) { return sim.get_version(index); });
}

int32_t CH341_CALL CH341SetStream(uint32_t index, uint32_t mode) {
    return enter(int32_t{0}, [&](Simulator& sim) { return sim.set_stream(index, mode); });
}

int32_t CH341_CALL CH341StreamSPI4(uint32_t index, uint32_t chip_select, uint32_t length, void* buffer) {
    return enter(int32_t{0}, [&](Simulator& sim) {
        return sim.stream_spi4(index, chip_select, length, static_cast<uint8_t*>(buffer));
    });
}

}  // extern "C"
