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

}  // namespace

fs::path state_folder() {
    fs::path folder = find_state_folder();
    fs::create_directories(folder);
    return folder;
}

SimState::SimState(const fs::path& folder)
    : folder_(folder), watcher_(folder / "sim.conf"), file_(folder / "sim-flash.bin") {
    const SimConf first = *watcher_.poll();
    flash_.set_jedec(first.jedec);
    file_.load(flash_.memory());
    apply(first);
}

namespace {

// sim-status: "<status register 1> <the protect= value it came from, or none>", in hex.
constexpr char kStatusFile[] = "sim-status";

struct StoredStatus {
    uint8_t status = 0;
    std::optional<uint8_t> from;
};

std::optional<StoredStatus> read_status_file(const fs::path& path) {
    std::ifstream in(path);
    std::string status;
    std::string from;
    if (!(in >> status >> from)) return std::nullopt;
    const auto hex_byte = [](const std::string& text) -> std::optional<uint8_t> {
        char* end = nullptr;
        const unsigned long value = std::strtoul(text.c_str(), &end, 16);
        if (text.size() != 2 || *end != '\0' || value > 0xFF) return std::nullopt;
        return static_cast<uint8_t>(value);
    };
    const auto value = hex_byte(status);
    if (!value) return std::nullopt;
    StoredStatus stored{*value, std::nullopt};
    if (from != "none") {
        stored.from = hex_byte(from);
        if (!stored.from) return std::nullopt;
    }
    return stored;
}

}  // namespace

void SimState::apply_status(const SimConf& conf) {
    const auto stored = read_status_file(folder_ / kStatusFile);
    const bool protect_changed = !stored || stored->from != conf.protect;
    const uint8_t status = protect_changed ? conf.protect.value_or(0) : stored->status;
    const bool changed = status != stored_status_ || conf.status_locked != status_locked_ || protect_changed;
    stored_status_ = status;
    status_from_ = conf.protect;
    status_locked_ = conf.status_locked;
    if (!changed) return;
    flash_.set_power_up_status(stored_status_, status_locked_);
    // A flash at its factory state needs no file until something writes its status.
    if (protect_changed && (stored || conf.protect)) write_status_file();
}

void SimState::write_status_file() const {
    char from[8] = "none";
    if (status_from_) std::snprintf(from, sizeof from, "%02X", *status_from_);
    char line[32];
    std::snprintf(line, sizeof line, "%02X %s\n", stored_status_, from);
    std::ofstream(folder_ / kStatusFile, std::ios::trunc) << line;
}

void SimState::refresh() {
    if (auto conf = watcher_.poll()) apply(*conf);
}

void SimState::apply(const SimConf& conf) {
    const bool was_present = present();
    const bool was_powered = powered();
    conf_ = conf;
    units_left_ = conf.unplug_after;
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

void SimState::count_unplug_unit() {
    if (!units_left_ || --*units_left_ != 0) return;
    const bool was_powered = powered();
    counted_out_ = true;
    after_change(true, was_powered);
}

}  // namespace simstate
