// The flash's write protection on the command line: what probe shows of it, and unprotect, which
// clears it and nothing else. Both read the two status registers through the programmer's one
// decoder (protection.h).
#include "Commands.h"
#include "FlashAccess.h"
#include "flash.h"
#include "protection.h"

namespace {

// The keys are parameters because unprotect reports two pairs: the registers before and those in
// force at the end.
void set_registers(Report& report, const char* status1_key, const char* status2_key, int status1, int status2) {
    report.set(status1_key, status1);
    report.set(status2_key, status2);
}

// A status write the flash did not take: a lock-down by the /WP pin when the registers are as
// before under SRP0, else a failure.
int report_refused_write(Report& report, const FlashProtection& before, int wanted1, int wanted2, int after1,
                         int after2) {
    // The caller passed after1 and after2 through kept_registers too, so the comparison below sets
    // like against like.
    const StatusPair kept = kept_registers(before);
    const std::string was = status_registers_text(kept.status1, kept.status2);
    const bool unchanged = after1 == kept.status1 && after2 == kept.status2;
    // Both conditions are needed to blame the pin: registers that changed to something else, or
    // stayed the same under another lock, end as a plain failure. The span can be used unchecked
    // because the caller has already returned when no block is protected.
    if (unchanged && before.lock == StatusLock::wp_pin) {
        report_error("unprotect: status registers %s stay as they were: a lock-down, SRP0 is set and the /WP pin is "
                     "held low; the protection of %s stays",
                     was.c_str(), span_text(*before.span).c_str());
        report.say("status registers %s: locked down by the /WP pin, nothing changed\n", was.c_str());
        return report.end(kExitProtected);
    }
    const std::string read = status_registers_text(after1, after2);
    report_error("unprotect: status registers %s read %s after writing %s", was.c_str(), read.c_str(),
                 status_registers_text(wanted1, wanted2).c_str());
    report.say("status registers %s -> %s: not as written\n", was.c_str(), read.c_str());
    return report.end(kExitFailed);
}

}  // namespace

void report_protection(ch341_class& dev, Report& report) {
    // Set to null first, so the JSON object has the three keys on each way out. A null "protected"
    // stands for unknown as well as for none; the status fields, null only when the read failed,
    // tell the two apart.
    report.set("status1", nullptr);
    report.set("status2", nullptr);
    report.set("protected", nullptr);
    const auto protection = flash_read_protection(dev);
    if (!protection) {
        report.say("protection unknown (the status registers could not be read)\n");
        return;
    }
    set_registers(report, "status1", "status2", protection->status1, protection->status2);
    const std::string registers = status_registers_text(protection->status1, protection->status2);
    if (protection->status2_unread) report.say("status 2   %s\n", status2_unread_text().c_str());
    if (!protection->span) {
        report.say("protection none (status registers %s)\n", registers.c_str());
        return;
    }
    const std::string span = span_text(*protection->span);
    report.set("protected", span);
    // A protected span matters to an update only where the two overlap, so the text says which
    // case it is.
    if (flash_span_blocks_update(*protection->span)) {
        report.say("protection %s (status registers %s): an update is refused; %s\n", span.c_str(), registers.c_str(),
                   protection_way_out(protection->lock).c_str());
    } else {
        report.say("protection %s (status registers %s), outside what an update writes\n", span.c_str(),
                   registers.c_str());
    }
}

// Reads the registers, leaves early when there is nothing to lift or the write cannot work, then
// writes once and reads back. The read-back, and not the result of the write call, decides whether
// the protection counts as lifted.
int unprotect_command(const Options& options, Report& report) {
    ch341_class& dev = connect(options);
    // A result other than 0 is already the exit status to end with.
    if (const int missing = require_present(dev, options)) return report.end(missing);
    const auto before = flash_read_protection(dev);
    if (!before) {
        report_error("unprotect: the status registers could not be read: the adapter reported a failed transfer");
        return report.end(kExitNoAdapter);
    }
    const auto [status1, status2] = kept_registers(*before);
    const std::string was = status_registers_text(status1, status2);
    set_registers(report, "status1_before", "status2_before", status1, status2);
    // The current pair starts as a copy of the one before, which is right for the exits below that
    // write nothing; the read-back replaces it.
    set_registers(report, "status1", "status2", status1, status2);
    if (!before->span) {
        log_info("unprotect: status registers %s: no block is protected; nothing written", was.c_str());
        report.say("status registers %s: no block is protected, nothing written\n", was.c_str());
        return report.end(kExitDone);
    }
    const std::string span = span_text(*before->span);
    // These two locks cannot be lifted by a status write, so it is not tried; the /WP pin's lock
    // goes on to the write and shows in the read-back.
    if (before->lock == StatusLock::power_supply || before->lock == StatusLock::permanent) {
        report_error("unprotect: %s is protected (status registers %s), and %s; nothing written", span.c_str(),
                     was.c_str(), protection_way_out(before->lock).c_str());
        report.say("status registers %s: locked %s, nothing written\n", was.c_str(),
                   before->lock == StatusLock::permanent ? "for good" : "down until the flash loses power");
        return report.end(kExitProtected);
    }
    // A register that cannot be read is not written blind: its QE and locks would go out as guessed.
    if (before->status2_unread) {
        report_error("unprotect: %s; nothing written", status2_unread_text().c_str());
        report.say("status registers %s: status register 2 unreadable, nothing written\n", was.c_str());
        return report.end(kExitNoAdapter);
    }
    const auto [wanted1, wanted2] = unprotected_registers(*before);
    // What is written to register 2 and what is expected back are separate values, so the check
    // further down compares with expected2 and not with wanted2.
    const int expected2 = status2_after_unprotect(*before);
    const std::string wanted = status_registers_text(wanted1, wanted2);
    log_info("unprotect: writing status registers %s over %s", wanted.c_str(), was.c_str());
    // Stop requests are held back while the status write runs. Any result but 1 counts as not
    // written, and then no read-back is made.
    const bool written = holding_stop_requests([&] { return flash_write_status(dev, wanted1, wanted2); }) == 1;
    const auto after = written ? flash_read_protection(dev) : std::nullopt;
    // Empty in two cases: the write did not go through, or the read after it failed.
    if (!after) {
        report_error("unprotect: the status write did not go through: the adapter reported a failed transfer or the "
                     "flash stayed busy");
        return report.end(kExitFailed);
    }
    const auto [after1, after2] = kept_registers(*after);
    set_registers(report, "status1", "status2", after1, after2);
    // The write call can succeed while a locked flash ignores the new bits, which only the
    // registers themselves show.
    if (after1 != wanted1 || after2 != expected2) {
        // A refused write leaves the write enable latch set.
        flash_write_disable(dev);
        return report_refused_write(report, *before, wanted1, wanted2, after1, after2);
    }
    const std::string now = status_registers_text(after1, after2);
    log_info("unprotect: status registers %s -> %s: the protection of %s is lifted", was.c_str(), now.c_str(), span.c_str());
    report.say("status registers %s -> %s: the protection of %s is lifted\n", was.c_str(), now.c_str(), span.c_str());
    return report.end(kExitDone);
}
