// Start-up and shutdown: the shared state is set up here before any thread exists, then the
// three threads start in order and this thread only waits for them.
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#include <shellapi.h>
#endif

#include "AdapterOptions.h"

#include "Download.h"
#include "Log.h"
#include "platform.h"
#include "version.h"
#include "ch341_wrapper.h"
#include "ui.h"
#if defined(_WIN32)
#include "user_folder.h"
#endif

namespace {

// Set once both workers have been joined: nothing uses the adapter or the network any more.
std::atomic<bool> workers_ended{false};

// Set when the window went without a close request: nobody is left to see how an update ends,
// so one that has not erased anything yet stops before its first erase.
std::atomic<bool> window_lost{false};

// How often an ending window looks whether the workers are done.
constexpr int kWorkerCheckMs = 10;
// An update's every wait has a bound of its own: an adapter call returns, a busy wait gives up
// after busy_limit_ms. So a worker that has shown no progress for longer than that, and this
// margin, is stuck, and the process ends without it rather than hold the adapter for good.
constexpr int kStallMarginMs = 5000;

// What a running operation shows of its progress; it changes while the worker moves.
struct ProgressMark {
    UpdateStage stage;
    size_t stage_done;
    double percent;
    bool operator==(const ProgressMark&) const = default;
};

ProgressMark progress_mark() {
    return {ch341->stage.load(std::memory_order_relaxed), ch341->stage_done.load(std::memory_order_relaxed),
            ch341->percent.load(std::memory_order_relaxed)};
}

// Waits for both workers while the programmer moves; false when it stalled.
bool wait_for_workers() {
    const auto stall_limit = std::chrono::milliseconds(ch341->busy_limit_ms.load(std::memory_order_relaxed) + kStallMarginMs);
    ProgressMark seen = progress_mark();
    auto moved = std::chrono::steady_clock::now();
    while (!workers_ended.load(std::memory_order_acquire)) {
        const auto now = std::chrono::steady_clock::now();
        if (const ProgressMark mark = progress_mark(); mark != seen) {
            seen = mark;
            moved = now;
        } else if (now - moved > stall_limit) {
            return false;
        }
        platform::sleep_ms(kWorkerCheckMs);
    }
    return true;
}

// Qt's X11 platform ends the process with exit() from the window thread when the connection to
// the display breaks (the X server died, a forwarded session closed). exit() would then tear
// down static objects the workers still use, the adapter library's state and the download
// worker's wake-up among them, while this thread waits for the workers: the process hangs
// holding the adapter, or an update in progress is cut short. C++ destroys the calling thread's
// thread_local objects before any static object and before any atexit function, so this guard,
// a thread_local of the window thread, runs first. It treats the lost window as a close request
// that can no longer end the normal way: a fetch in flight is aborted, an update that has not
// erased yet stops before its first erase (its backup's reads are cut short), one past it is
// finished, and the process ends with status 1 before anything static is destroyed.
class WindowEndGuard {
public:
    WindowEndGuard() = default;
    WindowEndGuard(const WindowEndGuard&) = delete;
    WindowEndGuard& operator=(const WindowEndGuard&) = delete;

    // The window thread came back from its event loop with every Qt object gone.
    void disarm() { armed_ = false; }

    ~WindowEndGuard() {
        if (!armed_) return;
        log_warn("the window is gone without a close request (its display connection broke): "
                 "the programmer finishes its work, then the program ends");
        window_lost.store(true, std::memory_order_relaxed);
        ::downloadStopped.store(true, std::memory_order_relaxed);
        request_workers_exit();
        if (wait_for_workers()) {
            log_info("the workers have ended; the program ends with status 1");
        } else {
            log_error("the programmer worker has shown no progress for longer than any of its waits: the program ends "
                      "without it, with status 1");
        }
        std::_Exit(1);
    }

private:
    bool armed_ = true;
};

void window_thread() {
    thread_local WindowEndGuard guard;
    UI_mainloop();
    guard.disarm();
}

#if defined(_WIN32)
// On Windows no launcher prepares the user's working folder. The program works in the folder it
// starts in when that has dll\ (the unpacked zip); started elsewhere (the installed program from
// its Start-menu entry, in its own folder), in %LOCALAPPDATA%\NimbrelProgrammer of whoever
// starts it, made with its dll\ and the note there when missing. The folder it started in when
// it moved, else empty.
std::filesystem::path enter_user_folder_unless_portable() {
    std::error_code error;
    const std::filesystem::path start = std::filesystem::current_path(error);
    const std::filesystem::path user = platform::per_user_folder();
    if (user.empty() || std::filesystem::is_directory(start / "dll", error)) return {};
    make_user_folder(user);
    std::filesystem::current_path(user, error);
    return error ? std::filesystem::path() : start;
}
#endif

// The window's own arguments in UTF-8: on Windows from the wide command line, since the narrow
// argv of a window program holds them in the ANSI code page.
std::vector<std::string> arguments([[maybe_unused]] int argc, [[maybe_unused]] char** argv) {
    std::vector<std::string> words;
#if defined(_WIN32)
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    for (int i = 0; wide != nullptr && i < count; ++i) words.push_back(platform::utf8_of(std::wstring_view(wide[i])));
    LocalFree(wide);
#else
    words.assign(argv, argv + argc);
#endif
    return words;
}

// The adapter the window drives: adapter 0 of ./dll/CH341DLL.DLL unless the command line says
// otherwise. Nothing, with the status to end with, for --help or options that do not parse.
std::optional<AdapterChoice> parse_command_line(int argc, char** argv, int& status) {
    AdapterChoice choice;
    CLI::App app("The window of Nimbrel Programmer, a VTX firmware programmer.", "NimbrelProgrammer");
    app.set_help_flag("-h,--help", "Print this help and exit.");
    add_adapter_options(&app, choice);
    std::vector<std::string> words = arguments(argc, argv);
    std::reverse(words.begin(), words.end());
    words.pop_back();  // the program itself
    try {
        app.parse(words);
    } catch (const CLI::ParseError& error) {
        status = app.exit(error);
        return std::nullopt;
    }
    settle_adapter_choice(choice);
    return choice;
}

}  // namespace

int main(int argc, char** argv) {
    int status = 0;
    const std::optional<AdapterChoice> choice = parse_command_line(argc, argv, status);
    if (!choice) return status;
    // Catalogue side: the download mailbox and the placeholder catalogue are static and start
    // idle and empty. libcurl's global state must be set up once, before any thread exists.
    curl_global_init(CURL_GLOBAL_DEFAULT);
#if defined(_WIN32)
    const std::filesystem::path started_in = enter_user_folder_unless_portable();
#endif
    log_open();
    std::error_code error;
    log_info("Nimbrel Programmer %s starting in %s", NIMBREL_VERSION, platform::utf8_of(std::filesystem::current_path(error)).c_str());
#if defined(_WIN32)
    if (!started_in.empty()) {
        log_info("the folder it was started in, %s, has no dll\\: working in the user's folder",
                 platform::utf8_of(started_in).c_str());
    }
#endif

    // Programmer side: the record, with the adapter library the command line names, else the one in
    // ./dll/ (working_folder_library).
    ch341.emplace(*choice);
    ch341->may_go_on = [](bool) { return !window_lost.load(std::memory_order_relaxed); };

    std::thread programmer(ch341ThreadProc);
    std::thread window(window_thread);
    std::thread download(DownloadThreadProc);
    // The workers first: a window that lost its display waits for them before it ends the process.
    programmer.join();
    download.join();
    workers_ended.store(true, std::memory_order_release);
    window.join();
    return 0;
}
