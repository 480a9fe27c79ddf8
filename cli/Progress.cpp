#include "Progress.h"

#include <algorithm>
#include <cstdio>

#include "Log.h"
#include "platform.h"

namespace {

constexpr int kBarWidth = 30;

}  // namespace

Progress::Progress(bool quiet) : quiet_(quiet), terminal_(platform::stderr_is_terminal()) {}

Progress::~Progress() { finish(); }

void Progress::show(const std::string& step, size_t done, size_t total) {
    if (quiet_) return;
    const bool new_step = step != step_;
    if (new_step) {
        finish();
        step_ = step;
        if (!terminal_) log_info("%s: %zu bytes", step.c_str(), total);
    }
    if (!terminal_) return;
    const int percent = total == 0 ? 100 : static_cast<int>(std::min(done, total) * 100 / total);
    // Redrawn only when the figure moves: a read calls in every 4 KiB.
    if (!new_step && percent == shown_percent_) return;
    shown_percent_ = percent;
    const int filled = percent * kBarWidth / 100;
    std::fprintf(stderr, "\r%-10s [%s%s] %3d%%  %zu/%zu bytes", step.c_str(), std::string(filled, '#').c_str(),
                 std::string(kBarWidth - filled, '.').c_str(), percent, std::min(done, total), total);
    std::fflush(stderr);
    bar_open_ = true;
}

void Progress::finish() {
    if (bar_open_) {
        std::fputc('\n', stderr);
        std::fflush(stderr);
    }
    bar_open_ = false;
    shown_percent_ = -1;
}
