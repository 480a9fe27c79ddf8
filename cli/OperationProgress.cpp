/*
 * Turns the progress fields that a worker stores in the shared record into bars. The thread in
 * follow polls the record, and a log hook does the same catching up before a logged line; catch_up
 * lets one of them draw at a time and hands over to the show and complete of the operation in
 * hand. The update walks its steps from the stage field, the restore derives its two from percent
 * alone. The step reached is kept in shown_ and moves forward only, so one object serves one
 * operation.
 */
#include "OperationProgress.h"

#include <algorithm>

#include "Log.h"
#include "flash.h"
#include "platform.h"

namespace {

// How often the progress of a running operation is looked at.
constexpr int kProgressPollMs = 20;

}  // namespace

void OperationProgress::follow(const ch341_class& dev, const std::function<bool()>& running) {
    log_before_line([this, &dev](LogLevel level) { catch_up(dev, level == LogLevel::error); });
    while (running()) {
        catch_up(dev, false);
        platform::sleep_ms(kProgressPollMs);
    }
    // The hook holds this object and dev by reference, so it is taken off before follow returns.
    // The catch-up after it shows what was stored between the last poll and the end of the run.
    log_before_line(nullptr);
    catch_up(dev, false);
}

void OperationProgress::catch_up(const ch341_class& dev, bool failed) {
    // A step's beginning is logged, which would come back here on the same thread.
    thread_local bool drawing = false;
    // The flag is per thread: a second entry on the same thread would lock a std::mutex it already
    // holds, while the other thread just waits for its turn.
    if (drawing) return;
    drawing = true;
    {
        const std::lock_guard lock(mutex_);
        show(dev);
        // Later catch-ups come here again once success is 1; the step is finished by then and has
        // no name, so advance returns at once.
        if (dev.success.load(std::memory_order_relaxed) == 1) {
            complete();
        } else if (failed) {
            progress_.finish();
        }
    }
    drawing = false;
}

void UpdateProgress::show(const ch341_class& dev) {
    const UpdateStage now = dev.stage.load(std::memory_order_relaxed);
    // Taken before reach, which decides by it whether the two read steps get a bar.
    backup_ = dev.backup_before_update.load(std::memory_order_relaxed);
    reach(now);
    switch (now) {
        case UpdateStage::backup_read_1:
        case UpdateStage::backup_read_2: progress_.advance(dev.stage_done.load(std::memory_order_relaxed)); break;
        case UpdateStage::writing:
        case UpdateStage::verifying: {
            const double base = now == UpdateStage::writing ? 1 : 51;
            // Each of the two steps covers half the scale: percent 26 while writing gives (26 - 1)
            // * 2 / 100, half the image. A percent still below the base counts as 0, since a
            // negative number has no size_t.
            const double percent = std::max(0.0, dev.percent.load(std::memory_order_relaxed) - base);
            progress_.advance(static_cast<size_t>(percent * 2 / 100 * static_cast<double>(image_size_)));
            break;
        }
        default: break;
    }
}

void UpdateProgress::complete() {
    reach(UpdateStage::verifying);
    progress_.advance(image_size_);
}

// A step shorter than a poll still gets its line; the backup's only when there is one.
void UpdateProgress::reach(UpdateStage now) {
    // From erasing straight to verifying, the erase bar is filled, write is begun and filled, then
    // verify is begun. This relies on the stages having consecutive values in the order they run.
    while (shown_ < now) {
        if (shown_ != UpdateStage::checking) progress_.advance(total(shown_));
        shown_ = static_cast<UpdateStage>(static_cast<int>(shown_) + 1);
        const bool backup_step = shown_ == UpdateStage::backup_read_1 || shown_ == UpdateStage::backup_read_2;
        if (backup_ || !backup_step) begin(shown_);
    }
}

size_t UpdateProgress::total(UpdateStage stage) const {
    return stage == UpdateStage::backup_read_1 || stage == UpdateStage::backup_read_2 ? kBackupSize : image_size_;
}

void UpdateProgress::begin(UpdateStage stage) {
    // Rounded up to whole pages of 256 bytes: 257 bytes make 2 pages.
    const size_t pages = (image_size_ + 255) / 256;
    switch (stage) {
        // The worker says these in the log itself, as it does for the window.
        case UpdateStage::backup_read_1: progress_.begin("read 1/2", "", total(stage)); break;
        case UpdateStage::backup_read_2: progress_.begin("read 2/2", "", total(stage)); break;
        case UpdateStage::erasing: progress_.begin("erase", "erase: " + flash_erase_text(), total(stage)); break;
        case UpdateStage::writing:
            progress_.begin("write",
                            format_text("write: target id %s at 0x%06X, then %zu bytes in %zu pages from 0x000000",
                                        target_id_text(target_id_).c_str(), kTargetIdAddress, image_size_, pages),
                            image_size_);
            break;
        case UpdateStage::verifying:
            progress_.begin("verify", format_text("verify: reading back %zu pages", pages), image_size_);
            break;
        case UpdateStage::checking: break;
    }
}

void RestoreProgress::show(const ch341_class& dev) {
    const double percent = dev.percent.load(std::memory_order_relaxed);
    // The worker says what the restore does as it begins.
    if (shown_ == Step::none) {
        progress_.begin("write", "", kBackupSize);
        shown_ = Step::write;
    }
    if (percent >= 50 && shown_ == Step::write) begin_verify();
    // Percent 75 in the verify step gives (75 - 50) / 50, half of the backup. The clamp below
    // covers a percent outside the step's half.
    const double share = (shown_ == Step::write ? percent : percent - 50) / 50;
    progress_.advance(static_cast<size_t>(std::clamp(share, 0.0, 1.0) * kBackupSize));
}

void RestoreProgress::complete() {
    if (shown_ != Step::verify) begin_verify();
    progress_.advance(kBackupSize);
}

void RestoreProgress::begin_verify() {
    progress_.advance(kBackupSize);
    progress_.begin("verify", format_text("verify: reading back 0x000000-0x%06X (%d bytes)", kBackupSize - 1, kBackupSize),
                    kBackupSize);
    shown_ = Step::verify;
}
