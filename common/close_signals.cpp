#include "close_signals.h"

#include <atomic>
#include <csignal>

namespace {

// A lock-free atomic is safe to touch from a signal handler.
std::atomic<int> close_requested{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void note_close_signal(int) { close_requested.store(1, std::memory_order_relaxed); }

}  // namespace

void install_close_signals() {
    std::signal(SIGINT, note_close_signal);
    std::signal(SIGTERM, note_close_signal);
}

bool take_close_request() { return close_requested.exchange(0, std::memory_order_relaxed) == 1; }
