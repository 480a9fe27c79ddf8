// Start-up and shutdown: the shared state is set up here before any thread exists, then the
// three threads start in order and this thread only waits for them.
#include <curl/curl.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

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

// How often an ending window looks whether the workers are done; an update's own steps carry
// the deadlines.
constexpr int kWorkerCheckMs = 10;

// Qt's X11 platform ends the process with exit() from the window thread when the connection to
// the display breaks (the X server died, a forwarded session closed). exit() would then tear
// down static objects the workers still use, the adapter library's state and the download
// worker's wake-up among them, while this thread waits for the workers: the process hangs
// holding the adapter, or an update in progress is cut short. C++ destroys the calling thread's
// thread_local objects before any static object and before any atexit function, so this guard,
// a thread_local of the window thread, runs first. It treats the lost window as a close request
// that can no longer end the normal way: a fetch in flight is aborted, an update is finished,
// and the process ends with status 1 before anything static is destroyed.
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
        ::downloadStopped.store(true, std::memory_order_relaxed);
        request_workers_exit();
        while (!workers_ended.load(std::memory_order_acquire)) platform::sleep_ms(kWorkerCheckMs);
        log_info("the workers have ended; the program ends with status 1");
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

}  // namespace

int main() {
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

    // Programmer side: the record, with the adapter library bound from ./dll/ (working_folder_library).
    ch341.emplace();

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
