// probe, read, update, verify and restore. They drive the programmer record `ch341` as the window
// does: the presence checks of the worker's tick, the flash module's reads, and the update through
// the programmer worker's mailbox. Only the reads run on this thread, and only while no worker
// runs; the restore runs on a thread of its own, for its bar.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

#include "AdapterLibrary.h"
#include "Commands.h"
#include "Escape.h"
#include "FlashAccess.h"
#include "OperationProgress.h"
#include "OutputFile.h"
#include "backup.h"
#include "Sha256.h"
#include "flash.h"
#include "restore.h"
#include "platform.h"
#include "protection.h"
#include "spi_clock.h"

namespace fs = std::filesystem;

namespace {

// How an update or a restore that failed ends. 1 is kept for a flash that may differ, so a
// script knows when to restore; a refusal says why nothing was touched.
int failure_status(FlashOutcome outcome) {
    switch (outcome) {
        case FlashOutcome::touched: return kExitFailed;
        case FlashOutcome::write_protected: return kExitProtected;
        // A flash that cannot be read alike twice is no flash to write: the clip, not the board.
        case FlashOutcome::unreadable: return kExitNoAdapter;
        case FlashOutcome::stopped: return kExitStopped;
        case FlashOutcome::refused:
        case FlashOutcome::no_backup:
        case FlashOutcome::succeeded: break;
    }
    return kExitUsage;
}

// The window's update: the arguments into the record, then mailbox code 2 for the programmer
// worker, whose steps the progress follows until it clears the mailbox. 1 on success.
int run_update(ch341_class& dev, const Options& options, const LoadedImage& image, int target_id, Progress& progress) {
    UpdateProgress steps(progress, image.bytes.size(), target_id);
    dev.fw_path.set(platform::utf8_of(options.image));
    dev.fw_sha256.set(image.sha256);
    dev.vtx_id.store(target_id, std::memory_order_relaxed);
    dev.target_model.set(options.model_given ? options.model : std::string());
    dev.backup_before_update.store(!options.no_backup, std::memory_order_relaxed);
    dev.post_command(kCommandUpdate);
    std::thread worker(ch341ThreadProc);
    steps.follow(dev, [&dev] { return dev.command.load(std::memory_order_acquire) == kCommandUpdate; });
    const int success = dev.success.load(std::memory_order_relaxed);
    dev.post_command(kCommandExit);
    worker.join();
    progress.finish();
    return success;
}

// The restore of a backup read whole, on a thread of its own while the bar follows it. 1 on
// success.
int run_restore(ch341_class& dev, std::span<const uint8_t> backup, const std::string& name, Progress& progress) {
    RestoreProgress steps(progress);
    std::atomic<bool> running{true};
    int success = 0;
    std::thread restorer([&] {
        success = flash_restore_backup(dev, backup, name);
        running.store(false, std::memory_order_release);
    });
    steps.follow(dev, [&running] { return running.load(std::memory_order_acquire); });
    restorer.join();
    progress.finish();
    return success;
}

}  // namespace

int probe_command(const Options& options, Report& report) {
    ch341_class& dev = connect(options);
    const bool adapter = dev.dev_connected.load(std::memory_order_relaxed) == 1;
    const bool accepted = adapter && dev.flash_connected.load(std::memory_order_relaxed) == 1;
    const std::string holder = dev.lock_holder.get();
    const std::string lock_error = dev.lock_error.get();
    report.set("library", dev.dll != nullptr);
    report.set("library_path", dev.dll_path.get());
    report.set("index", dev.iIndex);
    report.set("kind", text_or_null(dev.adapter_kind.get()));
    report.set("port", text_or_null(dev.adapter_port.get()));
    report.set("name", text_or_null(dev.adapter_given_name.get()));
    report.set("adapter", adapter);
    report.set("chip_version", nullptr);
    report.set("spi_clock_hz", nullptr);
    report.set("jedec", nullptr);
    report.set("accepted", accepted);
    report.set("target_id", nullptr);
    report.set("models", nlohmann::json::array());
    // What the presence checks of connect() received.
    const std::string jedec = format_text("%06X", static_cast<unsigned>(dev.jedec_id.load(std::memory_order_relaxed)));
    // Which file it took: on Windows one of the maker's two, by its bitness.
    if (dev.dll) report.say("library    %s\n", escaped(platform::utf8_of(absolute_name(dev.dll_path.get()))).c_str());
    if (!dev.dll) {
        report.say("adapter    %s\n", escaped(dev.dll_error.get()).c_str());
    } else if (!holder.empty()) {
        report.say("adapter    in use by %s\n", escaped(holder).c_str());
    } else if (!lock_error.empty()) {
        report.say("adapter    %s\n", escaped(lock_error).c_str());
    } else if (!adapter) {
        report.say("adapter    not found\n");
    } else {
        const int version = dev.chip_version.load(std::memory_order_relaxed);
        report.set("chip_version", version);
        report.set("jedec", jedec);
        report.say("adapter    present, chip version 0x%02X (%s)\n", version, dev.adapter_text().c_str());
        report.say("flash      %s, %s\n", jedec.c_str(), accepted ? "accepted" : "not accepted");
    }
    report.set("unfinished_update", unfinished_json(say_unfinished_update(dev)));
    if (accepted) report_protection(dev, report);
    const int target_id = accepted ? read_target_id(dev) : -1;
    if (accepted && target_id < 0) report.say("target id  unknown (the read failed)\n");
    if (target_id >= 0) {
        report.set("target_id", target_id);
        nlohmann::json models = nlohmann::json::array();
        std::string names;
        const InsertionOrderedMap ids = stored_target_ids();
        for (const auto& [name, id] : ids.entries()) {
            if (id != target_id) continue;
            models.push_back(name);
            names += " " + escaped(name);
        }
        report.set("models", models);
        report.say("target id  %s\n", target_id_text(target_id).c_str());
        report.say("models    %s\n", names.empty() ? " none in the stored VTX header" : names.c_str());
    }
    // After every read: the clock they were read at, stepped down where the clip asked for it.
    if (const long long clock = dev.spi_clock_hz.load(std::memory_order_relaxed); adapter && clock > 0) {
        report.set("spi_clock_hz", clock);
        report.say("spi clock  %s%s\n", spi_clock_text(clock).c_str(), dev.spi_clock_fixed() ? " (fixed by --spi-clock)" : "");
    }
    if (const int missing = require_present(dev, options)) return report.end(missing);
    return report.end(target_id >= 0 ? kExitDone : kExitNoAdapter);
}

int read_command(const Options& options, Report& report) {
    OutputFile file(options.file, options.force);
    if (!file.ready()) return report.end(kExitUsage);
    ch341_class& dev = connect(options);
    if (const int missing = require_present(dev, options)) return report.end(missing);
    Progress progress(options.quiet);
    const auto bytes = read_flash(dev, options.whole_flash ? kFlashSize : kBackupSize, 2, progress, "read");
    if (!bytes) return report.end(stopped_untouched() ? kExitStopped : kExitNoAdapter);
    // The flash was only read: a file that cannot be written (a full disk) is the host's to fix.
    if (!file.write(bytes->data(), bytes->size())) return report.end(kExitUsage);
    const std::string digest = Sha256::of(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    log_info("read: %zu bytes, both reads equal, SHA-256 %s, into %s", bytes->size(), digest.c_str(),
             platform::utf8_of(options.file).c_str());
    report.set("file", platform::utf8_of(options.file));
    report.set("size", bytes->size());
    report.set("sha256", digest);
    report.say("%s\n", escaped(platform::utf8_of(options.file)).c_str());
    return report.end(kExitDone);
}

int verify_command(const Options& options, Report& report) {
    const auto image = read_image(options, report, ImageUse::compare);
    if (!image) return report.end(kExitUsage);
    const auto target_id = chosen_target_id(options);
    if (!target_id) return report.end(kExitUsage);
    ch341_class& dev = connect(options);
    if (const int missing = require_present(dev, options)) return report.end(missing);
    say_unfinished_update(dev);
    Progress progress(options.quiet);
    const auto comparison = compare_with_flash(dev, image->bytes, *target_id, progress);
    if (!comparison) return report.end(stopped_untouched() ? kExitStopped : kExitNoAdapter);
    report.set("target_id", *target_id >= 0 ? nlohmann::json(*target_id) : nlohmann::json());
    report.set("equal", comparison->none());
    report.set("differences", comparison->count);
    report.set("first_difference", comparison->none() ? nlohmann::json() : nlohmann::json(comparison->first));
    if (comparison->none()) {
        log_info("Verify success: the flash holds the image and its target id");
        report.say("Verify success\n");
        return report.end(kExitDone);
    }
    report_error("Verify failed: %s", comparison->text().c_str());
    report.say("Verify failed\n");
    return report.end(kExitFailed);
}

int update_command(const Options& options, Report& report) {
    const auto image = read_image(options, report, ImageUse::write);
    if (!image) return report.end(kExitUsage);
    auto target_id = chosen_target_id(options);
    if (!target_id) return report.end(kExitUsage);
    ch341_class& dev = connect(options);
    if (const int missing = require_present(dev, options)) return report.end(missing);
    say_unfinished_update(dev);
    if (options.keep_target) {
        target_id = read_target_id(dev);
        if (*target_id < 0) {
            report_error("update: the target id to keep is unknown, so the flash was left as it was");
            return report.end(kExitNoAdapter);
        }
    }
    report.set("target_id", *target_id);
    log_info("update: %s with target id %s", platform::utf8_of(options.image).c_str(), target_id_text(*target_id).c_str());
    Progress progress(options.quiet);
    if (options.skip_same) {
        const auto comparison = compare_with_flash(dev, image->bytes, *target_id, progress);
        if (!comparison) return report.end(stopped_untouched() ? kExitStopped : kExitNoAdapter);
        report.set("skipped", comparison->none());
        if (comparison->none()) {
            log_info("Update skipped: the flash already holds the image and target id %s; nothing erased or written",
                     target_id_text(*target_id).c_str());
            report.say("Update skipped: the flash already holds the image and target id %s\n",
                       target_id_text(*target_id).c_str());
            // What an update that ended in success leaves: nothing is unfinished any more.
            forget_unfinished(dev.adapter_key.get());
            return report.end(kExitDone);
        }
        log_info("the flash does not hold the image yet: %s", comparison->text().c_str());
    }
    if (stopped_untouched()) return report.end(kExitStopped);
    const int success =
        holding_stop_requests([&] { return run_update(dev, options, *image, *target_id, progress); }, &dev);
    const std::string backup = dev.backup_file.get();
    if (!backup.empty()) {
        report.set("backup", backup);
        report.set("backup_sha256", dev.backup_sha256.get());
    }
    if (dev.stopped_before_erase.load(std::memory_order_relaxed) && stopped_untouched()) return report.end(kExitStopped);
    if (success == 1) {
        report.set("read_back_sha256", dev.read_back_sha256.get());
        log_info("Update success");
        report.say("Update success\n");
        return report.end(kExitDone);
    }
    const std::string reason = dev.failure_reason.get();
    const FlashOutcome outcome = dev.outcome.load(std::memory_order_relaxed);
    // A flash that cannot be read alike twice is no flash to write: the clip, not the board.
    if (outcome == FlashOutcome::unreadable) {
        report_logged_error("update: " + reason);
        return report.end(failure_status(outcome), reason);
    }
    report.say("Update failed\n");
    if (outcome == FlashOutcome::touched) {
        if (!backup.empty()) {
            const std::string restore = restore_command_text(dev.choice, backup);
            report.set("restore_command", restore);
            report_error("Update failed: %s; %s writes the flash back as it was", reason.c_str(), restore.c_str());
        } else {
            report_error("Update failed: %s", reason.c_str());
        }
    } else {
        report_logged_error("Update failed: " + reason);
    }
    return report.end(failure_status(outcome), reason);
}

int restore_command(const Options& options, Report& report) {
    const auto text = read_named_file(options.backup, "backup");
    if (!text) return report.end(kExitUsage);
    report.set("file", platform::utf8_of(options.backup));
    report.set("size", text->size());
    report.set("sha256", Sha256::of(*text));
    // The file as it was read now, which its size check at the start may not have seen.
    std::string reason;
    const auto backup = backup_span(*text, reason);
    if (!backup) {
        report_error("Restore failed: %s", reason.c_str());
        return report.end(kExitUsage, reason);
    }
    ch341_class& dev = connect(options);
    if (const int missing = require_present(dev, options)) return report.end(missing);
    say_unfinished_update(dev);
    if (const std::string refusal = restore_refusal(options.backup, *text, dev.adapter_key.get(), dev.iIndex,
                                                    dev.jedec_id.load(std::memory_order_relaxed), options.adapter_named);
        !refusal.empty()) {
        report_error("Restore failed: %s", refusal.c_str());
        return report.end(kExitUsage, refusal);
    }
    Progress progress(options.quiet);
    const int success = holding_stop_requests(
        [&] { return run_restore(dev, *backup, platform::utf8_of(options.backup), progress); }, &dev);
    if (dev.stopped_before_erase.load(std::memory_order_relaxed) && stopped_untouched()) return report.end(kExitStopped);
    if (success == 1) {
        report.say("Restore success\n");
        return report.end(kExitDone);
    }
    report_error("Restore failed: %s", dev.failure_reason.get().c_str());
    report.say("Restore failed\n");
    return report.end(failure_status(dev.outcome.load(std::memory_order_relaxed)), dev.failure_reason.get());
}
