#include "operation.h"

#include <atomic>
#include <utility>

#include "Log.h"
#include "ch341_wrapper.h"
#include "flash.h"
#include "protection.h"

void flash_begin(ch341_class& dev, const char* name) {
    dev.operation_name = name;
    dev.step_cause.clear();
    dev.success.store(0, std::memory_order_relaxed);
    dev.percent.store(0, std::memory_order_relaxed);
    dev.failure_reason.set("");
    dev.outcome.store(FlashOutcome::succeeded, std::memory_order_relaxed);
}

// Once the first erase has gone out, every failure leaves a flash that may differ.
int flash_fail(ch341_class& dev, const std::string& reason, FlashOutcome outcome) {
    log_error("%s failed: %s", dev.operation_name, reason.c_str());
    dev.failure_reason.set(reason);
    dev.outcome.store(outcome, std::memory_order_relaxed);
    return 0;
}

int flash_step_failed(ch341_class& dev, const std::string& name) {
    std::string cause = std::exchange(dev.step_cause, std::string());
    return flash_fail(dev, name + ": " + (cause.empty() ? "the adapter reported a failed transfer" : cause));
}

void flash_set_stage(ch341_class& dev, UpdateStage now) {
    dev.stage.store(now, std::memory_order_relaxed);
    dev.stage_done.store(0, std::memory_order_relaxed);
}

int flash_may_go_on(ch341_class& dev, bool first_erase) {
    if (!dev.may_go_on || dev.may_go_on(first_erase)) return 1;
    dev.stopped_before_erase.store(true, std::memory_order_relaxed);
    return flash_fail(dev, "stopped before the first erase; the flash was not touched", FlashOutcome::stopped);
}

int flash_still_answers(ch341_class& dev) {
    int id = 0;
    const int done = flash_read_settled_id(dev, id);
    // The freshest look at the part: the protection that follows is read by its row, and the
    // records of the backup and of the update say what the flash was.
    if (done == 1) dev.jedec_id.store(id, std::memory_order_relaxed);
    if (done == 0) {
        return flash_fail(dev, "JEDEC id read: the adapter reported a failed transfer, so nothing was erased",
                          FlashOutcome::unreadable);
    }
    if (accepted_jedec_id(id)) return 1;
    return flash_fail(dev,
                      format_text("no accepted flash answers (JEDEC id %06X): the clip is off or loose, so nothing was erased",
                                  static_cast<unsigned>(id)),
                      FlashOutcome::unreadable);
}

int flash_ready_to_erase(ch341_class& dev) {
    return flash_still_answers(dev) && flash_check_writable(dev) && flash_may_go_on(dev, true);
}

int flash_erase(ch341_class& dev) {
    return flash_step(dev, flash_write_enable(dev) && flash_erase_block64(dev) && flash_wait_busy(dev) && flash_write_disable(dev),
                      [] { return std::string("64 KiB block erase at 0x000000"); }) &&
           flash_step(dev,
                      flash_write_enable(dev) && flash_earse_section(dev, kTargetIdAddress) && flash_wait_busy(dev) &&
                          flash_write_disable(dev),
                      [] { return format_text("4 KiB sector erase at 0x%06X", kTargetIdAddress); });
}

std::string flash_erase_text() { return format_text("64 KiB block at 0x000000, 4 KiB sector at 0x%06X", kTargetIdAddress); }
