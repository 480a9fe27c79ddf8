// The flash's write protection on the command line: what probe shows of it, and unprotect, which
// clears it and nothing else. Both read the two status registers through the programmer's one
// decoder (protection.h).
#include "Commands.h"
#include "FlashAccess.h"
#include "flash.h"
#include "protection.h"

namespace {

// BUSY and WEL of status register 1, SUS of status register 2: the chip's state of the moment,
// not what the registers keep.
constexpr int kKept1 = 0xFC;
constexpr int kKept2 = 0x7F;

void set_registers(Report& report, const char* status1_key, const char* status2_key, int status1, int status2) {
    report.set(status1_key, status1);
    report.set(status2_key, status2);
}

// A status write the flash did not take: a lock-down by the /WP pin when the registers are as
// before under SRP0, else a failure.
int report_refused_write(Report& report, const FlashProtection& before, int wanted1, int wanted2, int after1,
                         int after2) {
    const std::string was = status_registers_text(before.status1 & kKept1, before.status2 & kKept2);
    const bool unchanged = after1 == (before.status1 & kKept1) && after2 == (before.status2 & kKept2);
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
    if (!protection->span) {
        report.say("protection none (status registers %s)\n", registers.c_str());
        return;
    }
    const std::string span = span_text(*protection->span);
    report.set("protected", span);
    if (flash_span_blocks_update(*protection->span)) {
        report.say("protection %s (status registers %s): an update is refused; %s\n", span.c_str(), registers.c_str(),
                   protection_way_out(protection->lock).c_str());
    } else {
        report.say("protection %s (status registers %s), outside what an update writes\n", span.c_str(),
                   registers.c_str());
    }
}

int unprotect_command(const Options& options, Report& report) {
    ch341_class& dev = connect(options);
    if (const int missing = require_present(dev, options)) return report.end(missing);
    const auto before = flash_read_protection(dev);
    if (!before) {
        report_error("unprotect: the status registers could not be read: the adapter reported a failed transfer");
        return report.end(kExitNoAdapter);
    }
    const int status1 = before->status1 & kKept1;
    const int status2 = before->status2 & kKept2;
    const std::string was = status_registers_text(status1, status2);
    set_registers(report, "status1_before", "status2_before", status1, status2);
    set_registers(report, "status1", "status2", status1, status2);
    if (!before->span) {
        log_info("unprotect: status registers %s: no block is protected; nothing written", was.c_str());
        report.say("status registers %s: no block is protected, nothing written\n", was.c_str());
        return report.end(kExitDone);
    }
    const std::string span = span_text(*before->span);
    if (before->lock == StatusLock::power_supply || before->lock == StatusLock::permanent) {
        report_error("unprotect: %s is protected (status registers %s), and %s; nothing written", span.c_str(),
                     was.c_str(), protection_way_out(before->lock).c_str());
        report.say("status registers %s: locked %s, nothing written\n", was.c_str(),
                   before->lock == StatusLock::permanent ? "for good" : "down until the flash loses power");
        return report.end(kExitProtected);
    }
    // BP0-BP2, TB, SEC and CMP go; SRP0, QE, SRP1 and the security registers' locks stay. Both
    // registers are written: the one-byte form would clear QE, and a part that boots in quad mode
    // would boot no more.
    const int wanted1 = status1 & ~kStatus1ProtectBits;
    const int wanted2 = status2 & ~kStatus2Complement;
    const std::string wanted = status_registers_text(wanted1, wanted2);
    log_info("unprotect: writing status registers %s over %s", wanted.c_str(), was.c_str());
    const bool written = holding_stop_requests([&] { return flash_write_status(dev, wanted1, wanted2); }) == 1;
    const auto after = written ? flash_read_protection(dev) : std::nullopt;
    if (!after) {
        report_error("unprotect: the status write did not go through: the adapter reported a failed transfer or the "
                     "flash stayed busy");
        return report.end(kExitFailed);
    }
    const int after1 = after->status1 & kKept1;
    const int after2 = after->status2 & kKept2;
    set_registers(report, "status1", "status2", after1, after2);
    if (after1 != wanted1 || after2 != wanted2) {
        // A refused write leaves the write enable latch set.
        flash_write_disable(dev);
        return report_refused_write(report, *before, wanted1, wanted2, after1, after2);
    }
    log_info("unprotect: status registers %s -> %s: the protection of %s is lifted", was.c_str(), wanted.c_str(),
             span.c_str());
    report.say("status registers %s -> %s: the protection of %s is lifted\n", was.c_str(), wanted.c_str(), span.c_str());
    return report.end(kExitDone);
}
