#include "AdapterLibrary.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string_view>
#include <type_traits>

#include "Log.h"
#include "Sha256.h"
#include "platform.h"

#if defined(_WIN32)
#include <windows.h>

#include "library_file.h"
#else
#include <dlfcn.h>
#endif

namespace fs = std::filesystem;

namespace {

constexpr char kSerprogKind[] = "serprog";

#if defined(_WIN32)
// Backslashes, as LoadLibrary's documentation asks: it would also search the program's folder
// and PATH for a name it takes for a bare module name, which a relative name with forward slashes
// can be. The error mode keeps the loader from showing a message box for a file that is no
// loadable DLL: a binding that fails is silent.
void* load_library(const std::string& path) {
    const fs::path name = absolute_name(path).make_preferred();
    DWORD previous_mode = 0;
    SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previous_mode);
    const HMODULE library = LoadLibraryW(name.c_str());
    const DWORD error = GetLastError();
    SetThreadErrorMode(previous_mode, nullptr);
    SetLastError(error);
    return reinterpret_cast<void*>(library);
}
// Windows says no more of a library of the other bitness than of a file that is no DLL at all.
std::string load_error(const std::string& path) {
    const DWORD code = GetLastError();
    const std::string said = "Windows error " + std::to_string(code);
    const fs::path file = platform::path_from_utf8(path);
    const LibraryMachine machine = library_machine_of(file);
    if (code == ERROR_BAD_EXE_FORMAT && machine != LibraryMachine::unknown && machine != kThisMachine) {
        return bitness_refusal(file, kThisMachine) + " (" + said + ")";
    }
    return said;
}
// Which of the maker's two files was taken, when both are there.
std::string bound_text(const std::string& path) {
    const fs::path file = platform::path_from_utf8(path);
    const std::string beside = maker_libraries_beside(file);
    return std::string(": ") + machine_text(library_machine_of(file)) + (beside.empty() ? "" : "; " + beside);
}
void* find_symbol(void* library, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(reinterpret_cast<HMODULE>(library), name));
}
void close_library(void* library) { FreeLibrary(reinterpret_cast<HMODULE>(library)); }
#else
void* load_library(const std::string& path) { return dlopen(absolute_name(path).c_str(), RTLD_NOW | RTLD_LOCAL); }
// The loader's words, without the file's name it puts first ("/etc/passwd: invalid ELF header").
std::string load_error(const std::string& path) {
    const char* text = dlerror();
    std::string_view reason = text != nullptr ? text : "unknown loader error";
    const std::string named = absolute_name(path).string() + ": ";
    if (reason.starts_with(named)) reason.remove_prefix(named.size());
    return std::string(reason);
}
void* find_symbol(void* library, const char* name) { return dlsym(library, name); }
std::string bound_text(const std::string&) { return {}; }
void close_library(void* library) { dlclose(library); }
#endif

// Unloads a library that did not bind.
struct LibraryCloser {
    void operator()(void* library) const { close_library(library); }
};

std::shared_ptr<const AdapterLibrary> bind(const std::string& path, std::string& error) {
    std::error_code ec;
    if (!fs::exists(platform::path_from_utf8(path), ec)) {
        error = "no adapter library at " + path;
        return nullptr;
    }
    std::unique_ptr<void, LibraryCloser> library(load_library(path));
    if (!library) {
        error = "adapter library " + path + " does not load: " + load_error(path);
        return nullptr;
    }
    auto bound = std::make_shared<AdapterLibrary>();
    const char* missing = nullptr;
    auto take = [&](auto& slot, const char* name) {
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(find_symbol(library.get(), name));
        if (slot == nullptr && missing == nullptr) missing = name;
    };
    take(bound->open_device, "CH341OpenDevice");
    take(bound->get_ver_ic, "CH341GetVerIC");
    take(bound->set_stream, "CH341SetStream");
    take(bound->stream_spi4, "CH341StreamSPI4");
    if (missing != nullptr) {
        error = "adapter library " + path + " has no function " + missing;
        return nullptr;
    }
    bound->describe = reinterpret_cast<NimbrelDescribeDevice_t>(find_symbol(library.get(), "NimbrelDescribeDevice"));
    bound->stream_batch = reinterpret_cast<NimbrelStreamBatch_t>(find_symbol(library.get(), "NimbrelStreamBatch"));
    bound->configure = reinterpret_cast<NimbrelConfigure_t>(find_symbol(library.get(), "NimbrelConfigure"));
    library.release();
    log_info("adapter library %s bound%s%s", platform::utf8_of(absolute_name(path)).c_str(), bound_text(path).c_str(),
             bound->describe != nullptr ? "" : " (it cannot describe its adapters: they go by their index)");
    return bound;
}

// "key=value" lines: the value of `key`, "" when it has none.
std::string value_of(std::string_view text, std::string_view key) {
    for (size_t at = 0; at < text.size();) {
        const size_t end = std::min(text.find('\n', at), text.size());
        const std::string_view line = text.substr(at, end - at);
        if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=')
            return std::string(line.substr(key.size() + 1));
        at = end + 1;
    }
    return {};
}

// The names --library takes, and their files: on Linux in the package's folder or a build tree's
// lib/; on Windows beside the programs, where the maker's library, the one for a CH341A there,
// has no name (it goes into dll\).
struct Installed {
    const char* name;
    const char* file;
};
#if defined(_WIN32)
constexpr Installed kInstalled[] = {{"serprog", "serprog.dll"}};

std::vector<fs::path> installed_places(const char* file) { return {platform::this_program_file().parent_path() / file}; }
#else
constexpr Installed kInstalled[] = {{"ch341a", "libch341usb.so"},
                                    {"ch347", "libch347usb.so"},
                                    {"sim", "libch341sim.so"},
                                    {"serprog", "libserprog.so"}};

std::vector<fs::path> installed_places(const char* file) {
    const fs::path bin = platform::this_program_file().parent_path();
    return {(bin / NIMBREL_ADAPTERS_FROM_PROGRAM / file).lexically_normal(),
            (bin / NIMBREL_BUILD_ADAPTERS_FROM_PROGRAM / file).lexically_normal()};
}
#endif

// The first of an installed library's places that exists; nothing when none does.
std::optional<fs::path> existing_place(const std::vector<fs::path>& places) {
    std::error_code error;
    for (const fs::path& place : places) {
        if (fs::exists(place, error)) return place;
    }
    return std::nullopt;
}

// "1-1.4": the bus and the hub ports down to the adapter, all digits, dashes and dots.
bool is_usb_place(const std::string& port) {
    return !port.empty() && port.find_first_not_of("0123456789-.") == std::string::npos;
}

// One text for every way of naming one serial port.
std::string serial_port_identity(const std::string& port) {
#if defined(_WIN32)
    constexpr std::string_view kDevicePrefix = "\\\\.\\";
    std::string name = port.starts_with(kDevicePrefix) ? port.substr(kDevicePrefix.size()) : port;
    std::transform(name.begin(), name.end(), name.begin(), [](char c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; });
    return name;
#else
    std::error_code error;
    const fs::path real = fs::canonical(port, error);
    return error ? port : real.string();
#endif
}

}  // namespace

fs::path absolute_name(const std::string& path) {
    const fs::path name = platform::path_from_utf8(path);
    std::error_code error;
    const fs::path full = fs::absolute(name, error);
    return error ? name : full.lexically_normal();
}

std::shared_ptr<const AdapterLibrary> bind_adapter_library(const std::string& path, std::string& error) {
    static std::mutex mutex;
    static std::map<fs::path, std::shared_ptr<const AdapterLibrary>> bound;
    const std::lock_guard lock(mutex);
    auto& library = bound[absolute_name(path)];
    if (!library) library = bind(path, error);
    return library;
}

std::optional<AdapterDescription> describe_adapter(const AdapterLibrary& library, int index) {
    if (library.describe == nullptr) return AdapterDescription{};
    std::string text(256, '\0');
    for (;;) {
        const int32_t length = library.describe(static_cast<uint32_t>(index), text.data(), static_cast<uint32_t>(text.size()));
        if (length <= 0) return std::nullopt;
        if (static_cast<size_t>(length) < text.size()) {
            text.resize(static_cast<size_t>(length));
            break;
        }
        text.assign(static_cast<size_t>(length) + 1, '\0');
    }
    const std::string clock = value_of(text, "spi_clock_hz");
    return AdapterDescription{value_of(text, "kind"), value_of(text, "port"), value_of(text, "state"), value_of(text, "name"),
                              std::strtoll(clock.c_str(), nullptr, 10)};
}

bool configure_adapter(const AdapterLibrary& library, int index, const std::string& settings, std::string& error) {
    if (settings.empty()) return true;
    std::string lines = settings;
    if (lines.back() != '\n') lines += '\n';
    // The lines as a message names them: "port=COM5, baud=115200".
    std::string named = lines.substr(0, lines.size() - 1);
    for (char& c : named) {
        if (c == '\n') c = ',';
    }
    if (library.configure == nullptr) {
        error = "the adapter library takes no settings (it has no NimbrelConfigure), so not " + named;
    } else if (library.configure(static_cast<uint32_t>(index), lines.c_str()) == 0) {
        error = "the adapter library refused the settings " + named;
    } else {
        return true;
    }
    return false;
}

std::string adapter_place_text(const std::string& kind, const std::string& port, const std::string& name) {
    // A serprog board's port is a serial port, and its name the one its firmware gives.
    if (kind == kSerprogKind) return kind + (name.empty() ? "" : " (" + name + ")") + (port.empty() ? "" : " at " + port);
    return kind + (port.empty() ? "" : " at USB port " + port);
}

AdapterLock::Name adapter_lock_name(const AdapterDescription& description, int index) {
    if (!description.state.empty()) {
        return {is_usb_place(description.port) ? "usb-" + description.port : "sim-" + std::to_string(index),
                platform::path_from_utf8(description.state)};
    }
    if (is_usb_place(description.port)) return {"usb-" + description.port, {}};
    // A path can hold anything; its digest is a file name.
    if (!description.port.empty()) return {"serial-" + Sha256::of(serial_port_identity(description.port)).substr(0, 16), {}};
    return {"ch341-" + std::to_string(index), {}};
}

std::optional<fs::path> installed_library(const std::string& name) {
    for (const Installed& installed : kInstalled) {
        if (name != installed.name) continue;
        const auto places = installed_places(installed.file);
        return existing_place(places).value_or(places.front());
    }
    return std::nullopt;
}

std::vector<InstalledLibrary> installed_libraries() {
    std::vector<InstalledLibrary> found;
    for (const Installed& installed : kInstalled) {
        if (auto path = existing_place(installed_places(installed.file))) found.push_back({installed.name, std::move(*path)});
    }
    return found;
}
