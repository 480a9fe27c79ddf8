// probe, read, update, verify and restore. They drive the programmer record `ch341` as the window
// does: the presence checks of the worker's tick, the flash module's reads, and the update through
// the programmer worker's mailbox. Only the reads and the restore run on this thread, and only
// while no worker runs.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

#include "Commands.h"
#include "FlashAccess.h"
#include "ReplacingFile.h"
#include "Sha256.h"
#include "flash.h"
#include "platform.h"

namespace fs = std::filesystem;

namespace {

// How often the percent of a running update is looked at.
constexpr int kProgressPollMs = 20;

// The update's steps, in order, from its percent as flash_update counts it: 0 until the pages
// are written, 1 to 50.5 while it writes them, 50 to 100.5 while it reads them back.
class UpdateProgress {
public:
    UpdateProgress(Progress& progress, size_t image_size, int target_id)
        : progress_(progress), image_size_(image_size), target_id_(target_id) {}

    void show(double percent) {
        const int step = percent < 1 ? 0 : percent < 51 ? 1 : 2;
        reach(step);
        const double step_percent = std::max(0.0, percent - (step == 0 ? 0 : step == 1 ? 1 : 51));
        progress_.advance(static_cast<size_t>(step_percent * 2 / 100 * static_cast<double>(image_size_)));
    }

    // Every step done.
    void complete() {
        reach(2);
        progress_.advance(image_size_);
        progress_.finish();
    }

private:
    // A step shorter than a poll still gets its line.
    void reach(int step) {
        for (; shown_step_ < step; ++shown_step_) {
            if (shown_step_ >= 0) progress_.advance(image_size_);
            begin(shown_step_ + 1);
        }
    }

    void begin(int step) {
        const size_t pages = (image_size_ + 255) / 256;
        switch (step) {
            case 0: progress_.begin("erase", "erase: " + flash_erase_text(), image_size_); break;
            case 1:
                progress_.begin("write",
                                format_text("write: target id %s at 0x%06X, then %zu bytes in %zu pages from 0x000000",
                                            target_id_text(target_id_).c_str(), kTargetIdAddress, image_size_, pages),
                                image_size_);
                break;
            default:
                progress_.begin("verify", format_text("verify: reading back %zu pages", pages), image_size_);
                break;
        }
    }

    Progress& progress_;
    size_t image_size_;
    int target_id_;
    int shown_step_ = -1;
};

// The window's update: the arguments into the record, then mailbox code 2 for the programmer
// worker, whose percent the progress follows until it clears the mailbox. 1 on success.
int run_update(ch341_class& dev, const fs::path& image, const std::string& bytes, int target_id, Progress& progress) {
    UpdateProgress steps(progress, bytes.size(), target_id);
    dev.fw_path.set(platform::utf8_of(image));
    dev.fw_sha256.set(Sha256::of(bytes));
    dev.vtx_id.store(target_id, std::memory_order_relaxed);
    dev.command.store(kCommandUpdate, std::memory_order_release);
    std::thread worker(ch341ThreadProc);
    while (dev.command.load(std::memory_order_acquire) == kCommandUpdate) {
        steps.show(dev.percent.load(std::memory_order_relaxed));
        platform::sleep_ms(kProgressPollMs);
    }
    const int success = dev.success.load(std::memory_order_relaxed);
    dev.command.store(kCommandExit, std::memory_order_release);
    worker.join();
    if (success == 1) steps.complete();
    progress.finish();
    return success;
}

// A new file beside the target, renamed over it once whole: a link there is replaced, not followed.
bool write_bytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
    ReplacingFile file(path);
    if (file.write(bytes.data(), bytes.size()) && file.commit()) return true;
    report_error("cannot write %s: %s", platform::utf8_of(path).c_str(), file.error().c_str());
    return false;
}

// The protection that status register 1 sets, as probe shows it.
void report_protection(ch341_class& dev, Report& report) {
    report.set("status1", nullptr);
    report.set("protected", nullptr);
    if (flash_read_status(dev) == 0) {
        report.say("protection unknown (status register 1 could not be read)\n");
        return;
    }
    const int status = flash_status_reg1;
    report.set("status1", status);
    const auto span = flash_protected_span(status);
    if (!span) {
        report.say("protection none (status 0x%02X)\n", status);
        return;
    }
    report.set("protected", {{"first", span->first}, {"last", span->last}});
    const bool blocks_update = flash_span_blocks_update(*span);
    report.say("protection 0x%06X-0x%06X (status 0x%02X)%s\n", span->first, span->last, status,
               blocks_update ? ": an update is refused; nimbrel unprotect clears it" : ", outside what an update writes");
}

}  // namespace

int probe_command(const Options& options, Report& report) {
    ch341_class& dev = connect(options);
    const bool adapter = dev.dev_connected.load(std::memory_order_relaxed) == 1;
    const bool accepted = adapter && dev.flash_connected.load(std::memory_order_relaxed) == 1;
    const std::string holder = dev.lock_holder.get();
    report.set("library", dev.dll != nullptr);
    report.set("library_path", dev.dll_path);
    report.set("adapter", adapter);
    report.set("chip_version", nullptr);
    report.set("jedec", nullptr);
    report.set("accepted", accepted);
    report.set("target_id", nullptr);
    report.set("models", nlohmann::json::array());
    // What the presence checks of connect() received.
    const std::string jedec = format_text("%06X", static_cast<unsigned>(dev.jedec_id.load(std::memory_order_relaxed)));
    if (!dev.dll) {
        report.say("adapter    %s\n", dev.dll_error.c_str());
    } else if (!holder.empty()) {
        report.say("adapter    in use by %s\n", holder.c_str());
    } else if (!adapter) {
        report.say("adapter    not found\n");
    } else {
        const int version = dev.chip_version.load(std::memory_order_relaxed);
        report.set("chip_version", version);
        report.set("jedec", jedec);
        report.say("adapter    present, chip version 0x%02X\n", version);
        report.say("flash      %s, %s\n", jedec.c_str(), accepted ? "accepted" : "not accepted");
    }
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
            names += " " + name;
        }
        report.set("models", models);
        report.say("target id  %s\n", target_id_text(target_id).c_str());
        report.say("models    %s\n", names.empty() ? " none in the stored VTX header" : names.c_str());
    }
    if (const int missing = require_present(dev, options)) return report.end(missing);
    return report.end(target_id >= 0 ? kExitDone : kExitNoAdapter);
}

int read_command(const Options& options, Report& report) {
    ch341_class& dev = connect(options);
    if (const int missing = require_present(dev, options)) return report.end(missing);
    Progress progress(options.quiet);
    const auto bytes = read_twice(dev, options.whole_flash ? kFlashSize : kBackupSize, progress);
    if (!bytes) return report.end(stopped_untouched() ? kExitStopped : kExitNoAdapter);
    if (!write_bytes(options.file, *bytes)) return report.end(kExitFailed);
    const std::string digest = Sha256::of(std::string(bytes->begin(), bytes->end()));
    log_info("read: %zu bytes, both reads equal, SHA-256 %s, into %s", bytes->size(), digest.c_str(),
             platform::utf8_of(options.file).c_str());
    report.set("file", platform::utf8_of(options.file));
    report.set("size", bytes->size());
    report.set("sha256", digest);
    report.say("%s\n", platform::utf8_of(options.file).c_str());
    return report.end(kExitDone);
}

int verify_command(const Options& options, Report& report) {
    const auto image = read_image(options, report);
    if (!image) return report.end(kExitUsage);
    const auto target_id = chosen_target_id(options);
    if (!target_id) return report.end(kExitUsage);
    ch341_class& dev = connect(options);
    if (const int missing = require_present(dev, options)) return report.end(missing);
    Progress progress(options.quiet);
    const auto comparison = compare_with_flash(dev, *image, *target_id, progress);
    if (!comparison) return report.end(stopped_untouched() ? kExitStopped : kExitNoAdapter);
    report.set("target_id", *target_id >= 0 ? nlohmann::json(*target_id) : nlohmann::json());
    report.set("equal", comparison->equal());
    report.set("differences", comparison->differences);
    report.set("first_difference", comparison->equal() ? nlohmann::json() : nlohmann::json(comparison->first));
    if (comparison->equal()) {
        log_info("Verify success: %s", comparison->text().c_str());
        report.say("Verify success\n");
        return report.end(kExitDone);
    }
    report_error("Verify failed: %s", comparison->text().c_str());
    report.say("Verify failed\n");
    return report.end(kExitFailed);
}

int update_command(const Options& options, Report& report) {
    const auto image = read_image(options, report);
    if (!image) return report.end(kExitUsage);
    auto target_id = chosen_target_id(options);
    if (!target_id) return report.end(kExitUsage);
    ch341_class& dev = connect(options);
    if (const int missing = require_present(dev, options)) return report.end(missing);
    if (options.keep_target) {
        target_id = read_target_id(dev);
        if (*target_id < 0) {
            report_error("update: the target id to keep is unknown, so the flash was left as it was");
            return report.end(kExitNoAdapter);
        }
    }
    report.set("target_id", *target_id);
    log_info("update: %s with target id %s", platform::utf8_of(options.image).c_str(), target_id_text(*target_id).c_str());
    // A protected flash would take nothing: said before a backup is read for it.
    if (flash_check_writable(dev) == 0) {
        report_logged_error("Update failed: " + dev.failure_reason.get());
        report.say("Update failed\n");
        return report.end(kExitFailed, dev.failure_reason.get());
    }
    Progress progress(options.quiet);
    if (options.skip_same) {
        const auto comparison = compare_with_flash(dev, *image, *target_id, progress);
        if (!comparison) return report.end(stopped_untouched() ? kExitStopped : kExitNoAdapter);
        report.set("skipped", comparison->equal());
        if (comparison->equal()) {
            log_info("Update skipped: the flash already holds the image and target id %s; nothing erased or written",
                     target_id_text(*target_id).c_str());
            report.say("Update skipped: the flash already holds the image and target id %s\n",
                       target_id_text(*target_id).c_str());
            return report.end(kExitDone);
        }
        log_info("the flash does not hold the image yet: %s", comparison->text().c_str());
    }
    std::optional<fs::path> backup;
    if (!options.no_backup) {
        // A flash that cannot be read alike twice is no flash to write: the clip, not the board.
        const auto erased = read_twice(dev, kBackupSize, progress);
        if (!erased) {
            if (stopped_untouched()) return report.end(kExitStopped);
            report_error("update: what it would erase could not be read for a backup, so the flash was left as it was");
            return report.end(kExitNoAdapter);
        }
        backup = write_backup(dev, *erased);
        if (!backup) {
            report_error("update: no backup could be made, so the flash was left as it was");
            report.say("Update failed\n");
            return report.end(kExitFailed);
        }
        log_info("backup %s", backup->string().c_str());
        report.set("backup", backup->string());
    }
    if (stopped_untouched()) return report.end(kExitStopped);
    const int success =
        holding_stop_requests([&] { return run_update(dev, options.image, *image, *target_id, progress); }, &dev);
    if (dev.stopped_before_erase.load(std::memory_order_relaxed) && stopped_untouched()) return report.end(kExitStopped);
    if (success == 1) {
        report.set("read_back_sha256", dev.read_back_sha256.get());
        log_info("Update success");
        report.say("Update success\n");
        return report.end(kExitDone);
    }
    if (backup) {
        report_error("Update failed: %s; nimbrel restore %s writes the flash back as it was",
                     dev.failure_reason.get().c_str(), backup->string().c_str());
    } else {
        report_error("Update failed: %s", dev.failure_reason.get().c_str());
    }
    report.say("Update failed\n");
    return report.end(kExitFailed, dev.failure_reason.get());
}

int restore_command(const Options& options, Report& report) {
    const auto text = read_named_file(options.backup, "backup");
    if (!text) return report.end(kExitUsage);
    report.set("file", platform::utf8_of(options.backup));
    report.set("size", text->size());
    report.set("sha256", Sha256::of(*text));
    ch341_class& dev = connect(options);
    if (const int missing = require_present(dev, options)) return report.end(missing);
    log_info("restore: erasing, programming and verifying 0x000000-0x%06X from %s", kBackupSize - 1,
             platform::utf8_of(options.backup).c_str());
    // A whole-flash read holds the backup's span at its start. A file that shrank since its size
    // was checked is taken as it is now, and refused for its size.
    const size_t taken = std::min(text->size(), static_cast<size_t>(kBackupSize));
    const std::vector<uint8_t> backup(text->begin(), text->begin() + static_cast<std::ptrdiff_t>(taken));
    const int success = holding_stop_requests([&] { return flash_restore(dev, backup); }, &dev);
    if (dev.stopped_before_erase.load(std::memory_order_relaxed) && stopped_untouched()) return report.end(kExitStopped);
    if (success == 1) {
        log_info("Restore success");
        report.say("Restore success\n");
        return report.end(kExitDone);
    }
    report_error("Restore failed: %s", dev.failure_reason.get().c_str());
    report.say("Restore failed\n");
    return report.end(kExitFailed, dev.failure_reason.get());
}

int unprotect_command(const Options& options, Report& report) {
    ch341_class& dev = connect(options);
    if (const int missing = require_present(dev, options)) return report.end(missing);
    if (flash_read_status(dev) == 0) {
        report_error("status register 1 could not be read: the adapter reported a failed transfer");
        return report.end(kExitNoAdapter);
    }
    // BUSY and WEL are the flash's state of the moment, not what the register keeps.
    constexpr int kKeptBits = 0xFC;
    const int before = flash_status_reg1 & kKeptBits;
    report.set("status1_before", before);
    report.set("status1", before);
    if ((before & kStatusProtectBits) == 0) {
        log_info("unprotect: status register 1 is %02X: no block is protected; nothing written", before);
        report.say("status register 1 0x%02X: no block is protected, nothing written\n", before);
        return report.end(kExitDone);
    }
    // Only the protection bits go; SRP0 and the rest keep their values. BUSY and WEL cannot be written.
    const int wanted = before & ~kStatusProtectBits;
    log_info("unprotect: writing status register 1 %02X over %02X", wanted, before);
    const bool written = holding_stop_requests([&] { return flash_write_status(dev, wanted); }) == 1;
    if (!written || flash_read_status(dev) == 0) {
        report_error("unprotect: the status write did not go through: the adapter reported a failed transfer or the "
                     "flash stayed busy");
        return report.end(kExitFailed);
    }
    const int after = flash_status_reg1 & kKeptBits;
    report.set("status1", after);
    if ((after & kStatusProtectBits) != 0) {
        // A refused write leaves the write enable latch set.
        flash_write_disable(dev);
        report_error("unprotect: status register 1 still reads %02X: the register is locked (SRP1 set, or SRP0 with "
                     "the WP pin held low); a power cycle of the flash ends a lock-down",
                     after);
        report.say("status register 1 0x%02X -> 0x%02X: locked, the protection stays\n", before, after);
        return report.end(kExitFailed);
    }
    log_info("unprotect: status register 1 %02X -> %02X: the protection is lifted", before, after);
    report.say("status register 1 0x%02X -> 0x%02X: the protection is lifted\n", before, after);
    return report.end(kExitDone);
}
