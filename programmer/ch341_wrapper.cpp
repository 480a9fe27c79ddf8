#include "ch341_wrapper.h"

#include <filesystem>
#include <type_traits>
#include <utility>

#include "ch341_api.h"
#include "Log.h"
#include "flash.h"
#include "platform.h"

#if defined(_WIN32)
#include <windows.h>

#include "library_file.h"
#else
#include <dlfcn.h>
#endif

// Like the adapter link itself, which is never closed, a bound library stays mapped for the
// life of the process.
struct AdapterLibrary {
    CH341OpenDevice_t open_device = nullptr;
    CH341GetVerIC_t get_ver_ic = nullptr;
    CH341SetStream_t set_stream = nullptr;
    CH341StreamSPI4_t stream_spi4 = nullptr;
};

std::optional<ch341_class> ch341;

namespace {

// Stream modes: bit 7 = most significant bit first; bits 0-1 = the I2C clock (0: 20 kHz,
// 1: 100 kHz), which the SPI stream ignores. The two modes differ only there.
constexpr uint32_t kModeMsbFirstI2c20k = 0x80;
constexpr uint32_t kModeMsbFirstI2c100k = 0x81;
constexpr uint32_t kChipSelectD0 = 0x80;

constexpr int kTickPauseMs = 100;

// The loader returns an already loaded library when it meets the same name again; made
// absolute, the name of ./dll/CH341DLL.DLL in another working folder binds that folder's file.
// Windows' LoadLibrary would also search the program's folder and PATH for a name it takes for
// a bare module name, which a relative name with forward slashes can be.
std::filesystem::path absolute_name(const std::string& path) {
    const std::filesystem::path name = platform::path_from_utf8(path);
    std::error_code error;
    std::filesystem::path full = std::filesystem::absolute(name, error);
    return error ? name : full;
}

#if defined(_WIN32)
// Backslashes, as LoadLibrary's documentation asks. The error mode keeps the loader from showing
// a message box for a file that is no loadable DLL: a binding that fails is silent.
void* load_library(const std::string& path) {
    const std::filesystem::path name = absolute_name(path).make_preferred();
    DWORD previous_mode = 0;
    SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previous_mode);
    const HMODULE library = LoadLibraryW(name.c_str());
    const DWORD error = GetLastError();
    SetThreadErrorMode(previous_mode, nullptr);
    SetLastError(error);
    return reinterpret_cast<void*>(library);
}
// The maker ships its 32-bit library as CH341DLL.DLL and its 64-bit one as CH341DLLA64.DLL.
#if defined(_WIN64)
constexpr char kOtherBitness[] =
    "it is a 32-bit library, and this program is 64-bit: take the -win32 download of Nimbrel Programmer, or put "
    "the maker's 64-bit library, CH341DLLA64.DLL, into dll\\";
constexpr LibraryMachine kOtherMachine = LibraryMachine::x86;
#else
constexpr char kOtherBitness[] =
    "it is a 64-bit library, and this program is 32-bit: take the -win64 download of Nimbrel Programmer, or the "
    "maker's 32-bit CH341DLL.DLL";
constexpr LibraryMachine kOtherMachine = LibraryMachine::x64;
#endif
// Windows says no more of a library of the other bitness than of a file that is no DLL at all.
std::string load_error(const std::string& path) {
    const DWORD code = GetLastError();
    const std::string said = "Windows error " + std::to_string(code);
    if (code == ERROR_BAD_EXE_FORMAT && library_machine_of(platform::path_from_utf8(path)) == kOtherMachine) {
        return std::string(kOtherBitness) + " (" + said + ")";
    }
    return said;
}
void* find_symbol(void* library, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(reinterpret_cast<HMODULE>(library), name));
}
void close_library(void* library) { FreeLibrary(reinterpret_cast<HMODULE>(library)); }
#else
void* load_library(const std::string& path) { return dlopen(absolute_name(path).c_str(), RTLD_NOW | RTLD_LOCAL); }
std::string load_error(const std::string&) {
    const char* text = dlerror();
    return text != nullptr ? text : "unknown loader error";
}
void* find_symbol(void* library, const char* name) { return dlsym(library, name); }
void close_library(void* library) { dlclose(library); }
#endif

// Unloads a library that did not bind.
struct LibraryCloser {
    void operator()(void* library) const { close_library(library); }
};

template <typename Fn>
Fn symbol(void* library, const char* name) {
    return reinterpret_cast<Fn>(find_symbol(library, name));
}

// Binds the library at `path`; empty when the file is missing, does not load, or lacks one of
// the four functions (a half-bound library would be called through a null pointer). `error`
// then says which, in words an operator can act on.
std::unique_ptr<AdapterLibrary> bind_adapter_library(const std::string& path, std::string& error) {
    std::error_code ec;
    if (!std::filesystem::exists(platform::path_from_utf8(path), ec)) {
        error = "no adapter library at " + path;
        return nullptr;
    }
    std::unique_ptr<void, LibraryCloser> library(load_library(path));
    if (!library) {
        error = "adapter library " + path + " does not load: " + load_error(path);
        return nullptr;
    }
    auto bound = std::make_unique<AdapterLibrary>();
    const char* missing = nullptr;
    auto take = [&](auto& slot, const char* name) {
        slot = symbol<std::remove_reference_t<decltype(slot)>>(library.get(), name);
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
    library.release();
    return bound;
}

// Replaces `code` by 0 only if the mailbox still holds it, so an exit request written while the
// command ran survives. The release half publishes the command's results (vtx_id, success and
// the rest) to the poll's acquire load of the mailbox.
void clear_mailbox(std::atomic<int>& mailbox, int code) {
    mailbox.compare_exchange_strong(code, kCommandIdle, std::memory_order_acq_rel, std::memory_order_relaxed);
}

}  // namespace

std::string working_folder_library([[maybe_unused]] const std::filesystem::path& folder) {
    constexpr char kLibrary[] = "./dll/CH341DLL.DLL";
#if defined(_WIN64)
    constexpr char kMaker64BitLibrary[] = "./dll/CH341DLLA64.DLL";
    std::error_code error;
    if (!std::filesystem::exists(folder / kLibrary, error) && std::filesystem::exists(folder / kMaker64BitLibrary, error)) {
        return kMaker64BitLibrary;
    }
#endif
    return kLibrary;
}

ch341_class::ch341_class() : ch341_class(working_folder_library()) {}

ch341_class::ch341_class(std::string library_path)
    : dll_path(std::move(library_path)), fw_path("") {
    dll = bind_adapter_library(dll_path, dll_error);
    if (dll) {
        log_info("adapter library %s bound", platform::utf8_of(absolute_name(dll_path)).c_str());
    } else {
        log_error("%s (looked for %s)", dll_error.c_str(), platform::utf8_of(absolute_name(dll_path)).c_str());
    }
}

ch341_class::~ch341_class() = default;

int ch341_class::open_device() {
    if (!dll) return 0;
    // Handles are pointer-sized; only the sign of the low 32 bits is looked at.
    return static_cast<int32_t>(dll->open_device(0));
}

int ch341_class::get_chip_version() {
    if (!dll) return 0;
    return static_cast<int>(dll->get_ver_ic(static_cast<uint32_t>(iIndex)));
}

int ch341_class::set_stream(int cs) {
    if (!dll) return 0;
    const uint32_t mode = cs == 1 ? kModeMsbFirstI2c20k : kModeMsbFirstI2c100k;
    return dll->set_stream(static_cast<uint32_t>(iIndex), mode) != 0 ? 1 : 0;
}

int ch341_class::stream_spi4() {
    if (!dll) return 0;
    return dll->stream_spi4(static_cast<uint32_t>(iIndex), kChipSelectD0, static_cast<uint32_t>(ilength),
                            iobuffer.data()) != 0
               ? 1
               : 0;
}

int ch341_class::framed_transfer(int n) {
    if (!dll) return 0;
    ilength = n;
    const uint8_t opcode = iobuffer[0];
    const int before = set_stream(0);
    const int streamed = stream_spi4();
    const int after = set_stream(1);
    if ((before & streamed & after) == 0) {
        log_error("adapter reported a failed transfer: opcode %02X, %d bytes (%s)", opcode, n,
                  before == 0 ? "stream mode before it" : streamed == 0 ? "the SPI stream" : "stream mode after it");
        return 0;
    }
    return 1;
}

// Takes the adapter lock if this record does not hold it yet; false while another process has it.
bool ch341_class::hold_adapter() {
    if (adapter_lock) return true;
    std::string holder;
    adapter_lock = AdapterLock::try_take(AdapterLock::kPath, holder);
    const std::string said = lock_holder.get();
    if (adapter_lock) {
        if (!said.empty()) log_info("the adapter is free again");
        lock_holder.set("");
        return true;
    }
    // Said when it changes: the window looks again on every tick.
    if (holder != said) log_warn("the adapter is in use by %s", holder.c_str());
    lock_holder.set(holder);
    return false;
}

void ch341_class::dev_connect() {
    if (!dll) return;
    if (!hold_adapter()) return;
    if (dev_connected.load(std::memory_order_relaxed) == 0) {
        if (open_device() > 0) {
            dev_connected.store(1, std::memory_order_relaxed);
            const int version = get_chip_version();
            chip_version.store(version, std::memory_order_relaxed);
            log_info("adapter found (chip version 0x%02X%s)", static_cast<unsigned>(version),
                     static_cast<uint32_t>(version) == kChipVersionCh347 ? ": a CH347" : "");
        }
        return;
    }
    if (get_chip_version() == 0) {
        dev_connected.store(0, std::memory_order_relaxed);
        chip_version.store(0, std::memory_order_relaxed);
        log_warn("adapter lost");
        if (flash_connected.load(std::memory_order_relaxed) == 1) flash_connected.store(0, std::memory_order_relaxed);
    }
}

void ch341ThreadProc() {
    platform::name_this_thread("ch341");
    platform::use_fine_timers();
    ch341_class& dev = *ch341;
    for (;;) {
        dev.dev_connect();
        flash_connect(dev);
        // Acquire: pairs with the window's release store of the code, which publishes the
        // arguments it wrote before (fw_path, vtx_id).
        const int code = dev.command.load(std::memory_order_acquire);
        if (code == kCommandReadTargetId) {
            log_info("auto detect: reading the target id at 0x010000");
            // A failed read leaves in the buffer the bytes that went out, not the flash's: -1
            // matches no model, so nothing is selected.
            const int id = flash_read_vtx_id(dev) == 1 ? flash_received_target_id(dev) : -1;
            if (id < 0) {
                log_error("auto detect: the target id read failed; no model is selected");
            } else {
                log_info("auto detect: target id %s", target_id_text(id).c_str());
            }
            dev.vtx_id.store(id, std::memory_order_relaxed);
            clear_mailbox(dev.command, code);
        } else if (code == kCommandUpdate) {
            flash_update(dev);
            clear_mailbox(dev.command, code);
        } else if (code == kCommandExit) {
            return;
        }
        platform::sleep_ms(kTickPauseMs);
    }
}
