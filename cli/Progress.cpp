#include "Progress.h"

#include <algorithm>

#include "Log.h"
#include "platform.h"

namespace {

constexpr int kBarWidth = 30;

}  // namespace

Progress::Progress(bool quiet) : quiet_(quiet), terminal_(platform::stderr_is_terminal()) {}

Progress::~Progress() { finish(); }

void Progress::begin(const std::string& step, const std::string& what, size_t total) {
    if (quiet_) return;
    finish();
    step_ = step;
    total_ = total;
    if (!what.empty()) log_info("%s", what.c_str());
    draw(0);
}

void Progress::advance(size_t done) {
    if (quiet_ || step_.empty()) return;
    draw(done);
    // A step done is done on the screen too: what is logged next stands below its bar.
    if (done >= total_) finish();
}

void Progress::draw(size_t done) {
    if (!terminal_) return;
    // A total of 0 counts as complete, which also keeps the division from failing.
    const int percent = total_ == 0 ? 100 : static_cast<int>(std::min(done, total_) * 100 / total_);
    // Redrawn only when the figure moves: a read calls in every 4 KiB.
    if (percent == shown_percent_) return;
    shown_percent_ = percent;
    // Rounded down: 50% fills 15 of 30 cells, 99% fills 29.
    const int filled = percent * kBarWidth / 100;
    log_status_line(format_text("%-10s [%s%s] %3d%%  %zu/%zu bytes", step_.c_str(), std::string(filled, '#').c_str(),
                                std::string(kBarWidth - filled, '.').c_str(), percent, std::min(done, total_), total_));
    bar_open_ = true;
}

void Progress::finish() {
    if (bar_open_) log_status_done();
    bar_open_ = false;
    step_.clear();
    // No percent equals -1, so the next step's 0% is drawn.
    shown_percent_ = -1;
}
