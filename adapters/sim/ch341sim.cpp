// The simulated CH341 adapter library: the four functions of ch341_api.h in front of a
// W25Q80-class flash model, for machines without the maker's Windows-only library.
//
// Its state folder, the keys of sim.conf and the format of sim-trace.log are described once, in
// the README's "sim.conf" section; this file is their implementation.
//
// unplug_after=N counts every CH341StreamSPI4 call on index 0 while the adapter is plugged in,
// opened or not. The clip carries the flash's supply: pulling the adapter out or taking the
// clip off (flash=0) cuts the flash's power.
#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "FlashFile.h"
#include "SimConf.h"
#include "SpiFlash.h"
#include "ch341_api.h"

namespace {

namespace fs = std::filesystem;
using ch341sim::ConfWatcher;
using ch341sim::FlashFile;
using ch341sim::SimConf;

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

// Any object of this library will do to ask the loader which file it came from.
const int kLibraryAnchor = 0;

std::optional<fs::path> library_file() {
#if defined(_WIN32)
    HMODULE module = nullptr;
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           reinterpret_cast<LPCWSTR>(&kLibraryAnchor), &module) == 0)
        return std::nullopt;
    std::wstring name(32768, L'\0');  // the longest path Windows has
    const DWORD length = GetModuleFileNameW(module, name.data(), static_cast<DWORD>(name.size()));
    if (length == 0 || length == name.size()) return std::nullopt;
    return fs::path(name.substr(0, length));
#else
    Dl_info info{};
    if (dladdr(&kLibraryAnchor, &info) == 0 || info.dli_fname == nullptr) return std::nullopt;
    return fs::path(info.dli_fname);
#endif
}

// Whether `folder` is `root` or lies below it.
bool inside(const fs::path& folder, const fs::path& root) {
    const auto [root_end, folder_at] = std::mismatch(root.begin(), root.end(), folder.begin(), folder.end());
    return root_end == root.end();
}

// Resolved once, at the first call: the program may change its working folder later. Beside the
// library when it lies in the working folder (./dll/CH341DLL.DLL, as a user puts it); a library
// loaded from elsewhere, a system folder say, keeps its flash in the working folder's dll/, so it
// never writes where packages keep their files.
fs::path find_state_folder() {
    if (const char* dir = std::getenv("CH341SIM_DIR"); dir != nullptr && *dir != '\0') return fs::absolute(dir);
    std::error_code error;
    const fs::path work = fs::weakly_canonical(fs::current_path(), error);
    if (const auto file = library_file()) {
        const fs::path folder = fs::weakly_canonical(fs::absolute(*file).parent_path(), error);
        if (!error && inside(folder, work)) return folder;
    }
    return work / "dll";
}

fs::path state_folder() {
    fs::path folder = find_state_folder();
    fs::create_directories(folder);
    return folder;
}

class Simulator {
public:
    Simulator();

    // Takes a changed sim.conf into account; the first step of every call.
    void refresh();
    // Writes what programs and erases have finished into sim-flash.bin; the last step.
    void write_through();
    std::chrono::microseconds latency() const { return conf_.usb_latency; }

    intptr_t open_device(uint32_t index);
    uint32_t get_version(uint32_t index) const;
    int32_t set_stream(uint32_t index, uint32_t mode);
    int32_t stream_spi4(uint32_t index, uint32_t chip_select, uint32_t length, uint8_t* buffer);

private:
    bool present() const { return conf_.adapter && !counted_out_; }
    bool powered() const { return present() && conf_.flash; }
    void apply(const SimConf& conf);
    void after_change(bool was_present, bool was_powered);
    void count_transfer();
    const char* failure(uint32_t index) const;
    // Appends line() to the trace; the text is built only while tracing is on.
    template <typename Line>
    void trace(Line line) const;

    fs::path folder_;
    ConfWatcher watcher_;
    SimConf conf_;
    flashmodel::SpiFlash flash_;
    FlashFile file_;
    std::optional<uint64_t> transfers_left_;
    bool counted_out_ = false;
    bool opened_ = false;
};

Simulator::Simulator()
    : folder_(state_folder()),
      watcher_(folder_ / "sim.conf"),
      file_(folder_ / "sim-flash.bin") {
    const SimConf first = *watcher_.poll();
    flash_.set_jedec(first.jedec);
    file_.load(flash_.memory());
    apply(first);
}

void Simulator::refresh() {
    if (auto conf = watcher_.poll()) apply(*conf);
}

void Simulator::apply(const SimConf& conf) {
    const bool was_present = present();
    const bool was_powered = powered();
    conf_ = conf;
    transfers_left_ = conf.unplug_after;
    counted_out_ = conf.unplug_after == 0;
    flash_.set_timing(conf.timing);
    flash_.set_faults(conf.faults);
    const size_t size = flash_.memory().size();
    flash_.set_jedec(conf.jedec);
    if (flash_.memory().size() != size) file_.fit(flash_.memory());
    after_change(was_present, was_powered);
}

void Simulator::after_change(bool was_present, bool was_powered) {
    if (was_powered && !powered()) flash_.power_cycle();
    // The host's handle dies with the USB device: after a replug it must open it again.
    if (was_present && !present()) opened_ = false;
}

void Simulator::write_through() {
    flash_.busy();  // an operation whose time is up completes now
    const flashmodel::Range changed = flash_.dirty_range();
    if (flash_.take_dirty()) file_.write(flash_.memory(), changed);
}

const char* Simulator::failure(uint32_t index) const {
    if (index != 0) return "no-device";
    if (!present()) return "unplugged";
    return nullptr;
}

template <typename Line>
void Simulator::trace(Line line) const {
    if (!conf_.trace) return;
    std::ofstream(folder_ / "sim-trace.log", std::ios::app) << line() << '\n';
}

intptr_t Simulator::open_device(uint32_t index) {
    if (failure(index) != nullptr) return kNoHandle;
    opened_ = true;
    return kHandle;
}

uint32_t Simulator::get_version(uint32_t index) const {
    return failure(index) == nullptr && opened_ ? kChipVersion : 0;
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
        conf_.trace ? "cs=" + hex_byte(chip_select) + " len=" + std::to_string(length) + " tx=" + hex(bytes) : "";
    const char* failed = failure(index);
    if (failed == nullptr && !opened_) failed = "not-opened";
    if (failed == nullptr && buffer == nullptr && length != 0) failed = "no-buffer";
    if (failed != nullptr) {
        trace([&] { return sent + " failed=" + failed; });
        if (index == 0 && present()) count_transfer();
        return 0;
    }
    if (chip_select == kFlashSelect && powered()) {
        flash_.select();
        for (uint8_t& byte : bytes) byte = flash_.exchange(byte);
        flash_.deselect();
    } else {
        std::fill(bytes.begin(), bytes.end(), kFloating);
    }
    trace([&] { return sent + " rx=" + hex(bytes); });
    count_transfer();
    return 1;
}

void Simulator::count_transfer() {
    if (!transfers_left_ || --*transfers_left_ != 0) return;
    const bool was_powered = powered();
    counted_out_ = true;
    after_change(true, was_powered);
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
