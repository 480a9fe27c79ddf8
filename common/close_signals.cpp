#include "close_signals.h"

#include <atomic>
#include <csignal>
#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#include <io.h>
#else
#include <unistd.h>
#endif

namespace {

// Lock-free atomics are safe to touch from a signal handler.
std::atomic<int> close_request{0};
std::atomic<const char*> held_notice{nullptr};
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<const char*>::is_always_lock_free);

void note_close_request() {
    close_request.store(1, std::memory_order_relaxed);
    const char* notice = held_notice.load(std::memory_order_relaxed);
    if (notice == nullptr) return;
    // write() is async-signal-safe; stdio is not. What it returns cannot be acted on here.
#if defined(_WIN32)
    const int written = _write(2, notice, static_cast<unsigned>(std::strlen(notice)));
#else
    const ssize_t written = write(STDERR_FILENO, notice, std::strlen(notice));
#endif
    static_cast<void>(written);
}

#if defined(_WIN32)
// Runs on a thread of its own. Closing the console, logging off and shutting down end the process
// as soon as the handler returns, so for those it holds on while an operation is held open, until
// Windows' own limit (about 5 s for a closed console) ends it anyway.
BOOL WINAPI note_console_event(DWORD event) {
    note_close_request();
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        while (held_notice.load(std::memory_order_relaxed) != nullptr) Sleep(50);
    }
    return TRUE;
}
#else
extern "C" void note_close_signal(int) { note_close_request(); }
#endif

}  // namespace

void install_close_signals() {
#if defined(_WIN32)
    SetConsoleCtrlHandler(note_console_event, TRUE);
#else
    struct sigaction action {};
    action.sa_handler = note_close_signal;
    sigemptyset(&action.sa_mask);
    // Restarted: a read or a sleep in progress goes on, and the request is looked at afterwards.
    action.sa_flags = SA_RESTART;
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(signal_number, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
#endif
}

bool take_close_request() { return close_request.exchange(0, std::memory_order_relaxed) == 1; }

bool close_requested() { return close_request.load(std::memory_order_relaxed) == 1; }

void announce_held_close_requests(const char* notice) { held_notice.store(notice, std::memory_order_relaxed); }
