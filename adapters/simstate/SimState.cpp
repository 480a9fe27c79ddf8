#include "SimState.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace simstate {

namespace fs = std::filesystem;

namespace {

// Any object of this code will do to ask the loader which file it came from.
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

// Beside the library when it lies in the working folder (./dll/CH341DLL.DLL, as a user puts it);
// a library loaded from elsewhere, a system folder say, keeps its flash in the working folder's
// dll/, so it never writes where packages keep their files.
fs::path find_state_folder() {
#if defined(_WIN32)
    // The narrow environment is in the ANSI code page, which may not hold the folder's name.
    if (const wchar_t* dir = _wgetenv(L"CH341SIM_DIR"); dir != nullptr && *dir != L'\0') return fs::absolute(dir);
#else
    if (const char* dir = std::getenv("CH341SIM_DIR"); dir != nullptr && *dir != '\0') return fs::absolute(dir);
#endif
    std::error_code error;
    const fs::path work = fs::weakly_canonical(fs::current_path(), error);
    if (const auto file = library_file()) {
        const fs::path folder = fs::weakly_canonical(fs::absolute(*file).parent_path(), error);
        if (!error && inside(folder, work)) return folder;
    }
    return work / "dll";
}

std::string indexed_name(std::string_view stem, unsigned index, std::string_view extension) {
    std::string name(stem);
    if (index != 0) name.append(1, '-').append(std::to_string(index));
    return name.append(extension);
}

}  // namespace

fs::path state_folder() {
    fs::path folder = find_state_folder();
    fs::create_directories(folder);
    return folder;
}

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

SimState::SimState(const fs::path& folder, unsigned index)
    : folder_(folder),
      index_(index),
      watcher_(folder / "sim.conf", index),
      file_(file("sim-flash", ".bin")) {
    const SimConf first = *watcher_.poll();
    flash_.set_jedec(first.jedec);
    file_.load(flash_.memory());
    apply(first);
}

namespace {

// sim-status: "<status register 1> <status register 2> <the protect= value they came from>
// <the status2= value>", in hex, "none" for a key left out.
constexpr char kStatusFile[] = "sim-status";

struct StoredStatus {
    flashmodel::StatusRegisters registers;
    std::optional<uint8_t> protect_from;
    std::optional<uint8_t> status2_from;
};

std::optional<uint8_t> hex_byte(const std::string& text) {
    char* end = nullptr;
    const unsigned long value = std::strtoul(text.c_str(), &end, 16);
    if (text.size() != 2 || *end != '\0' || value > 0xFF) return std::nullopt;
    return static_cast<uint8_t>(value);
}

// A key's value, or "none": false when the text is neither.
bool read_from(const std::string& text, std::optional<uint8_t>& from) {
    from = hex_byte(text);
    return from || text == "none";
}

std::optional<StoredStatus> read_status_file(const fs::path& path) {
    std::ifstream in(path);
    std::string status1, status2, protect_from, status2_from;
    if (!(in >> status1 >> status2 >> protect_from >> status2_from)) return std::nullopt;
    const auto value1 = hex_byte(status1);
    const auto value2 = hex_byte(status2);
    StoredStatus stored;
    if (!value1 || !value2 || !read_from(protect_from, stored.protect_from) || !read_from(status2_from, stored.status2_from))
        return std::nullopt;
    stored.registers = {*value1, *value2};
    return stored;
}

std::string from_text(std::optional<uint8_t> from) {
    char text[8] = "none";
    if (from) std::snprintf(text, sizeof text, "%02X", *from);
    return text;
}

void write_status(const fs::path& path, const StoredStatus& status) {
    char registers[8];
    std::snprintf(registers, sizeof registers, "%02X %02X", status.registers.status1, status.registers.status2);
    std::ofstream(path, std::ios::trunc) << registers << ' ' << from_text(status.protect_from) << ' '
                                         << from_text(status.status2_from) << '\n';
}

}  // namespace

fs::path SimState::file(std::string_view stem, std::string_view extension) const {
    return folder_ / indexed_name(stem, index_, extension);
}

void SimState::apply_status(const SimConf& conf) {
    const auto stored = read_status_file(file(kStatusFile));
    const bool keys_changed = !stored || stored->protect_from != conf.protect || stored->status2_from != conf.status2;
    const flashmodel::StatusRegisters registers =
        keys_changed ? flashmodel::StatusRegisters{conf.protect.value_or(0), conf.status2.value_or(0)} : stored->registers;
    const bool changed = registers != stored_status_ || keys_changed;
    stored_status_ = registers;
    protect_from_ = conf.protect;
    status2_from_ = conf.status2;
    flash_.set_write_protect_pin(conf.wp);
    if (!changed) return;
    flash_.set_power_up_status(stored_status_);
    // The registers as the model keeps them (bits no write can set are dropped).
    stored_status_ = flash_.stored_status();
    // A flash at its factory state needs no file until something writes its status.
    if (keys_changed && (stored || conf.protect || conf.status2)) write_status_file();
}

void SimState::write_status_file() const {
    write_status(file(kStatusFile), {stored_status_, protect_from_, status2_from_});
}

void SimState::record_power_cut(const fs::path& folder, unsigned index) {
    const fs::path path = folder / indexed_name(kStatusFile, index, "");
    auto stored = read_status_file(path);
    if (!stored) return;
    // The model's own rule of what survives a power cycle.
    const flashmodel::StatusRegisters after = flashmodel::after_power_cycle(stored->registers);
    if (after == stored->registers) return;
    stored->registers = after;
    write_status(path, *stored);
}

void SimState::refresh() {
    if (auto conf = watcher_.poll()) apply(*conf);
}

void SimState::apply(const SimConf& conf) {
    const bool was_present = present();
    const bool was_powered = powered();
    conf_ = conf;
    units_left_ = conf.unplug_after;
    calls_ = 0;
    counted_out_ = conf.unplug_after == 0;
    flash_.set_timing(conf.timing);
    flash_.set_faults(conf.faults);
    apply_status(conf);
    const size_t size = flash_.memory().size();
    flash_.set_jedec(conf.jedec);
    if (flash_.memory().size() != size) file_.fit(flash_.memory());
    after_change(was_present, was_powered);
}

void SimState::after_change(bool was_present, bool was_powered) {
    if (was_powered && !powered()) flash_.power_cycle();
    if (was_present && !present()) ++plug_count_;
}

void SimState::write_through() {
    flash_.busy();  // an operation whose time is up completes now
    const flashmodel::Range changed = flash_.dirty_range();
    if (flash_.take_dirty()) file_.write(flash_.memory(), changed);
    if (flash_.stored_status() != stored_status_) {
        stored_status_ = flash_.stored_status();
        write_status_file();
    }
}

uint8_t SimState::exchange(uint8_t mosi, double spi_clock_hz) {
    if (spi_clock_hz != flash_.clock_hz()) flash_.set_clock_hz(spi_clock_hz);
    return through_clip(flash_.exchange(through_clip(mosi, spi_clock_hz)), spi_clock_hz);
}

uint8_t SimState::through_clip(uint8_t byte, double spi_clock_hz) {
    if (!conf_.clip_mhz || spi_clock_hz <= *conf_.clip_mhz * 1e6) return byte;
    return over_slow_clip(byte);
}

// A bit sampled before its edge has settled reads as the wrong level: about one byte in four
// arrives with one bit flipped, where a xorshift sequence says.
uint8_t SimState::over_slow_clip(uint8_t byte) {
    clip_noise_ ^= clip_noise_ << 13;
    clip_noise_ ^= clip_noise_ >> 17;
    clip_noise_ ^= clip_noise_ << 5;
    if ((clip_noise_ & 3) != 0) return byte;
    return static_cast<uint8_t>(byte ^ (1u << ((clip_noise_ >> 2) & 7)));
}

bool SimState::count_call_loose() {
    ++calls_;
    return conf_.loose && calls_ >= conf_.loose->first && calls_ <= conf_.loose->last;
}

void SimState::count_unplug_unit() {
    if (!units_left_ || --*units_left_ != 0) return;
    const bool was_powered = powered();
    counted_out_ = true;
    after_change(true, was_powered);
}

}  // namespace simstate
