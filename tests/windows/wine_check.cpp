// The Windows side of the adapter link, checked where the program really runs it (Windows, or
// wine here): ./dll/CH341DLL.DLL bound through LoadLibrary/GetProcAddress, the presence checks,
// a target id read and a whole update driven by the real programmer worker over the simulated
// adapter DLL. Built for 64-bit and for 32-bit Windows; the 32-bit build also checks that the
// adapter functions are __stdcall like the maker's.
//
// Run it in an empty working folder. It takes CH341DLL.DLL from beside its own file: should the
// binding ever treat ./dll/CH341DLL.DLL as a bare module name, the loader's search would find that
// copy and the "no library" checks below would fail.
//
// One owner per adapter: the lock is a named mutex of the session with its holder's words in
// shared memory beside it.
//
// The stored catalogue pair is put in place by renames, whose failures Windows reports in its own
// way: a store cut short is finished, and a new one stored, there too.
//
// One line per check, then "N passed, N failed"; the exit status is 1 when any check failed.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "AdapterLock.h"
#include "LocalFiles.h"
#include "Sha256.h"
#include "ch341_wrapper.h"
#include "platform.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The simulated part is a W25Q80: 8 Mbit.
constexpr size_t kFlashSize = 0x100000;
constexpr size_t kImageSize = 0x10000;
constexpr size_t kTargetIdAddress = 0x010000;
// The update erases the 64 KiB block at 0 and the 4 KiB sector of the target id, nothing else.
constexpr size_t kTargetSectorEnd = 0x011000;
constexpr size_t kUntouchedAddress = 0x020000;
constexpr uint8_t kUntouchedByte = 0xA5;
constexpr int kStoredTargetId = 0x5A;
constexpr int kNewTargetId = 0x17;

int passed = 0;
int failed = 0;

void check(bool ok, const std::string& what) {
    ++(ok ? passed : failed);
    std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
}

int finish() {
    std::printf("%d passed, %d failed\n", passed, failed);
    std::fflush(stdout);
    return failed == 0 ? 0 : 1;
}

template <typename Done>
bool wait_until(Done done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

fs::path own_folder() {
    std::wstring name(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
        if (length < name.size()) return fs::path(name.substr(0, length)).parent_path();
        name.resize(name.size() * 2);
    }
}

void write_bytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A working folder of its own for each case, below the one the check was started in.
fs::path enter_folder(const char* name) {
    const fs::path folder = fs::current_path() / name;
    fs::create_directories(folder);
    fs::current_path(folder);
    return folder;
}

// The programmer worker as the program runs it, on its own thread. A worker that does not end
// on the exit request cannot be joined: the check reports it and ends the process.
class Worker {
public:
    Worker() : thread_([this] {
                   ch341ThreadProc();
                   ended_.store(true);
               }) {}
    ~Worker() {
        ch341->command.store(kCommandExit, std::memory_order_release);
        const bool ended = wait_until([this] { return ended_.load(); }, 5s);
        check(ended, "the worker ends on the exit request");
        if (!ended) std::_Exit(finish() | 1);
        thread_.join();
    }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

private:
    std::atomic<bool> ended_{false};
    std::thread thread_;
};

// Writes a command into the mailbox and waits for the worker to clear it.
bool run_command(int code, std::chrono::milliseconds limit) {
    ch341->command.store(code, std::memory_order_release);
    return wait_until([] { return ch341->command.load(std::memory_order_acquire) == kCommandIdle; }, limit);
}

bool adapter_library_loaded() { return GetModuleHandleW(L"CH341DLL.DLL") != nullptr; }

// Runs before any adapter library is loaded, so that "nothing loaded" means nothing was called.
void check_unbound(const char* folder, std::optional<std::string> library_bytes, const char* situation) {
    enter_folder(folder);
    if (library_bytes) write_bytes("dll/CH341DLL.DLL", {library_bytes->begin(), library_bytes->end()});
    ch341.emplace();
    const std::string when = std::string(" (") + situation + ")";
    check(ch341->dll == nullptr, "the binding stays empty" + when);
    check(!adapter_library_loaded(), "no adapter library is loaded" + when);

    std::fill_n(ch341->iobuffer.begin(), 6, uint8_t{0x9F});
    check(ch341->framed_transfer(6) == 0, "a framed transfer reports nothing done" + when);
    check(std::all_of(ch341->iobuffer.begin(), ch341->iobuffer.begin() + 6, [](uint8_t b) { return b == 0x9F; }),
          "the transfer buffer is left as it was" + when);
    {
        const Worker worker;
        std::this_thread::sleep_for(350ms);  // three ticks
        check(ch341->dev_connected.load() == 0 && ch341->flash_connected.load() == 0,
              "the worker ticks and reports no adapter" + when);
    }
    ch341.reset();
    fs::current_path("..");
}

// The workers name their threads; the name must reach what debuggers and Process Explorer show.
void check_thread_name() {
    using GetThreadDescription_t = HRESULT(WINAPI*)(HANDLE, PWSTR*);
    const auto get_description = reinterpret_cast<GetThreadDescription_t>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
    if (get_description == nullptr) {
        std::printf("skip thread names: this Windows has no thread descriptions\n");
        return;
    }
    platform::name_this_thread("wine_check");
    PWSTR description = nullptr;
    const bool read = SUCCEEDED(get_description(GetCurrentThread(), &description)) && description != nullptr;
    check(read && std::wstring(description) == L"wine_check", "a thread named through platform shows that name");
    if (description != nullptr) LocalFree(description);
}

std::vector<uint8_t> seeded_flash() {
    std::vector<uint8_t> flash(kFlashSize, 0xFF);
    // Zeros in the image area: a page programmed without its erase would read back as zeros.
    std::fill_n(flash.begin(), kImageSize, uint8_t{0x00});
    flash[kTargetIdAddress] = kStoredTargetId;
    flash[kUntouchedAddress] = kUntouchedByte;
    return flash;
}

std::vector<uint8_t> test_image() {
    std::vector<uint8_t> image(kImageSize);
    uint32_t state = 12345;
    for (uint8_t& byte : image) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<uint8_t>(state >> 16);
    }
    return image;
}

void check_flash_content(const std::vector<uint8_t>& flash, const std::vector<uint8_t>& image) {
    check(flash.size() == kFlashSize, "sim-flash.bin holds the whole part");
    if (flash.size() != kFlashSize) return;
    check(std::equal(image.begin(), image.end(), flash.begin()), "the flash holds the image from address 0");
    check(flash[kTargetIdAddress] == kNewTargetId, "the flash holds the new target id at 0x010000");
    check(std::all_of(flash.begin() + kTargetIdAddress + 1, flash.begin() + kTargetSectorEnd,
                      [](uint8_t b) { return b == 0xFF; }),
          "the rest of the target id's sector is erased");
    check(flash[kUntouchedAddress] == kUntouchedByte, "the flash outside the erased areas is unchanged");
}

#if !defined(_WIN64)
// Calls `function` with `count` (at least one) 32-bit arguments, pushed right to left as both
// __stdcall and __cdecl pass them, and returns how many bytes of them the function itself took
// off the stack: all of them for __stdcall (the callee cleans up), none for __cdecl. Not inlined,
// so that no value of the caller lives in a register the called function may change.
__attribute__((noinline)) uint32_t bytes_popped_by(void* function, const uint32_t* args, uint32_t count) {
    const uint32_t pushed = 4 * count;
    uint32_t left_on_stack = 0;
    asm volatile(
        "movl %%esp, %%esi\n\t"  // esi is kept across calls
        "1:\n\t"
        "pushl -4(%%edi,%%ecx,4)\n\t"
        "loop 1b\n\t"
        "call *%%ebx\n\t"
        "movl %%esi, %%edx\n\t"
        "subl %%esp, %%edx\n\t"
        "movl %%esi, %%esp\n\t"
        : "=d"(left_on_stack), "+c"(count)
        : "D"(args), "b"(function)
        : "eax", "esi", "memory", "cc");
    return pushed - left_on_stack;
}

// The maker's 32-bit DLL has __stdcall functions, and so must the simulated one that stands in
// for it here: were both the binding and this DLL __cdecl, every check above would still pass and
// the program would break the stack on the first call into the real library.
void check_functions_clean_their_arguments() {
    const HMODULE library = GetModuleHandleW(L"CH341DLL.DLL");
    check(library != nullptr, "CH341DLL.DLL is still loaded after the update");
    if (library == nullptr) return;
    uint8_t status_read[2] = {0x05, 0x00};
    const uint32_t batch_lengths[1] = {sizeof status_read};
    const char settings[] = "spi_clock_hz=1500000\n";
    const struct {
        const char* name;
        std::vector<uint32_t> args;
    } calls[] = {
        {"CH341OpenDevice", {0}},
        {"CH341GetVerIC", {0}},
        {"CH341SetStream", {0, 0x81}},
        {"CH341StreamSPI4", {0, 0x80, sizeof status_read, reinterpret_cast<uintptr_t>(status_read)}},
        {"NimbrelDescribeDevice", {0, 0, 0}},
        {"NimbrelStreamBatch",
         {0, 0x80, 1, reinterpret_cast<uintptr_t>(batch_lengths), reinterpret_cast<uintptr_t>(status_read)}},
        {"NimbrelConfigure", {0, reinterpret_cast<uintptr_t>(settings)}},
    };
    for (const auto& call : calls) {
        void* function = reinterpret_cast<void*>(GetProcAddress(library, call.name));
        const uint32_t expected = 4 * static_cast<uint32_t>(call.args.size());
        const uint32_t popped = function != nullptr
                                    ? bytes_popped_by(function, call.args.data(), static_cast<uint32_t>(call.args.size()))
                                    : 0;
        const bool ok = function != nullptr && popped == expected;
        check(ok, std::string(call.name) + " removes its " + std::to_string(expected) +
                      " bytes of arguments from the stack itself (__stdcall)" +
                      (ok ? "" : ": it removed " + std::to_string(popped)));
    }
}
#endif

void check_update_through_library() {
    const fs::path folder = enter_folder("bound");
    fs::create_directories(folder / "dll");
    fs::copy_file(own_folder() / "CH341DLL.DLL", folder / "dll" / "CH341DLL.DLL",
                  fs::copy_options::overwrite_existing);
    // Without CH341SIM_DIR the simulated adapter keeps its state beside the library file.
    _putenv("CH341SIM_DIR=");
    const fs::path flash_file = folder / "dll" / "sim-flash.bin";
    write_bytes(flash_file, seeded_flash());
    const std::vector<uint8_t> image = test_image();
    write_bytes(folder / "Data" / "Temp" / "fw.bin", image);

    ch341.emplace();
    check(ch341->dll != nullptr, "./dll/CH341DLL.DLL is bound with its four functions");
    if (ch341->dll == nullptr) return;
    const Worker worker;
    check(wait_until([] { return ch341->dev_connected.load() == 1 && ch341->flash_connected.load() == 1; }, 10s),
          "the presence checks find the adapter and the flash");

    check(run_command(kCommandReadTargetId, 10s) && ch341->vtx_id.load() == kStoredTargetId,
          "command 1 reads the target id stored at 0x010000");

    ch341->fw_path.set("./Data/Temp/fw.bin");
    ch341->vtx_id.store(kNewTargetId);
    check(run_command(kCommandUpdate, 120s), "command 2 completes");
    check(ch341->success.load() == 1, "the update of a 65536-byte image ends with success 1");
    const int sum = std::accumulate(image.begin(), image.end(), 0) % 65536;
    check(ch341->write_crc == sum && ch341->read_crc == sum, "the sums written and read back are the image's sum");
    check_flash_content(read_bytes(flash_file), image);
}

std::string read_text(const fs::path& path) {
    const std::vector<uint8_t> bytes = read_bytes(path);
    return {bytes.begin(), bytes.end()};
}

void write_text(const fs::path& path, const std::string& text) { write_bytes(path, {text.begin(), text.end()}); }

// A store cut short after its release list was put in place: the rest goes in at the next look,
// though the rename of the file already gone fails. Then a new pair over a leftover empty folder.
void check_catalogue_store() {
    const fs::path folder = enter_folder("catalogue-store");
    write_text("Data/Github/releases.json", "[] new\n");
    write_text("Data/Github/common", "old header\n");
    write_text("Data/Github/.new/common", "new header\n");
    write_text("Data/Github/.new/releases.etag", ReleasesEtagRecord("\"e1\"", Sha256::of("[] new\n")));
    std::string reason;
    const bool finished = FinishCatalogueStore(&reason);
    check(finished, "a store cut short after its first rename is finished" + (finished ? "" : ": " + reason));
    check(read_text("Data/Github/common") == "new header\n" && !fs::exists("Data/Github/.new"),
          "its header is in place and its folder gone");
    check(StoredReleasesWithEtag() && StoredReleasesWithEtag()->etag == "\"e1\"", "its ETag goes with its release list");

    fs::create_directories("Data/Github/.new");
    {
        NewCatalogueFiles files;
        const std::string releases = "[] newer\n";
        const std::string header = "newer header\n";
        files.releases().write(releases.data(), releases.size());
        files.header().write(header.data(), header.size());
        const bool stored = files.store();
        check(stored, "a new pair is stored over a leftover empty folder" + (stored ? "" : ": " + files.error()));
    }
    check(read_text("Data/Github/releases.json") == "[] newer\n" && read_text("Data/Github/common") == "newer header\n",
          "the new pair is in place");
    check(StoredReleasesWithEtag() && StoredReleasesWithEtag()->etag.empty(), "a pair stored without an ETag has none");
    fs::current_path(folder.parent_path());
}

// A second hold on a held adapter, here from this very process (a named mutex opened again is the
// same object either way), is refused and names the holder; once it lets go the lock is free. The
// mutex is the machine's, whatever session or user takes it; a simulated adapter's lock tells its
// state folder from another's.
void check_adapter_lock() {
    const AdapterLock::Name name{"wine-check-0", {}};
    const std::string place = AdapterLock::place(name);
    check(place == "Global\\nimbrel-adapter-wine-check-0", "the adapter lock is the machine's: " + place);
    const std::string sim = AdapterLock::place({"sim-0", fs::current_path()});
    check(sim.rfind("Global\\nimbrel-adapter-sim-0-", 0) == 0 && sim != AdapterLock::place({"sim-0", fs::temp_directory_path()}),
          "a simulated adapter's lock is named after its state folder: " + sim);
    AdapterLock::Refusal refusal;
    auto held = AdapterLock::try_take(name, refusal);
    check(held != nullptr, "the adapter lock " + place + " is taken" + (held ? "" : ": " + refusal.text));
    const bool refused = AdapterLock::try_take(name, refusal) == nullptr;
    check(refused && refusal.held, "a second hold on the same adapter is refused as held");
    const std::string named = platform::this_program_name() + " (process " +
                              std::to_string(platform::this_process_id()) + ", working folder ";
    check(refusal.text.rfind(named, 0) == 0, "the refusal names the holder: " + refusal.text);
    held.reset();
    check(AdapterLock::try_take(name, refusal) != nullptr, "the lock is free once its holder lets go");
}

}  // namespace

int main() {
    try {
        check_thread_name();
        check_unbound("no-library", std::nullopt, "no file");
        check_unbound("bad-library", "this is no DLL\n", "a file that is no DLL");
        check_update_through_library();
        check_catalogue_store();
        check_adapter_lock();
#if !defined(_WIN64)
        check_functions_clean_their_arguments();
#endif
    } catch (const std::exception& error) {
        check(false, std::string("no exception: ") + error.what());
    }
    return finish();
}
