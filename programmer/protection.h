// The write protection of the flash: both status registers read and decoded, by the part's row
// of parts.h, into the span they keep from programs and erases, the check an update and a restore
// make before they erase, the status write that lifts it, and the look at it after a failed
// update. The accepted parts keep CMP, which turns the span into the rest of the array, in status
// register 2: read alone, status register 1 says nothing is protected of a flash with 00 40, which
// protects every byte.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

class ch341_class;

struct FlashPart;

// A span of an accepted (1 MiB) flash: first and last address.
struct ProtectedSpan {
    uint32_t first = 0;
    uint32_t last = 0;
};

// What keeps the status registers themselves from being written (SRP1, SRP0), as far as software
// can tell: the level of the /WP pin cannot be read.
enum class StatusLock {
    none,
    wp_pin,        // SRP0: no status write while the /WP pin is held low
    power_supply,  // SRP1:SRP0 10: no status write until the flash loses power
    permanent,     // SRP1:SRP0 11: no status write ever
};

struct FlashProtection {
    const FlashPart* part = nullptr;  // whose registers these are
    int status1 = 0;  // as read, BUSY and WEL included
    int status2 = 0;
    // Status register 2 read FF: every bit set, its reserved bit and SUS included, which no
    // accepted part reads back. It may not exist, or the clip does not carry it: none of its bits
    // is taken at its word (no CMP, no lock-down), and nothing is written to it.
    bool status2_unread = false;
    std::optional<ProtectedSpan> span;  // with CMP applied; nothing when no byte is protected
    StatusLock lock = StatusLock::none;
};

// Reads status register 1 (05) and status register 2 (35) of the part the last presence check
// found (jedec_id) and decodes them; nothing when a transfer failed or that part is no accepted
// one (its registers are then unknown).
std::optional<FlashProtection> flash_read_protection(ch341_class& dev);
// What a status write leaves of `protection` when it lifts the protection and nothing else: BP0-
// BP2, TB, SEC and CMP cleared; SRP0, QE and SRP1 as read; the security registers' one-time locks
// written as 0, which never clears a set one, so a misread 1 cannot burn a fuse. Both registers
// are written: the one-byte form would clear QE, and a part that boots in quad mode would boot no
// more.
struct StatusPair {
    int status1 = 0;
    int status2 = 0;
};
StatusPair unprotected_registers(const FlashProtection& protection);
// The registers a flash keeps as settings: BUSY and WEL of status register 1 and SUS of status
// register 2 say what the chip does this moment.
StatusPair kept_registers(const FlashProtection& protection);
// What status register 2 reads after unprotected_registers() went in: the locks set before stay.
int status2_after_unprotect(const FlashProtection& before);

// What a FlashProtection with status2_unread means, in words.
std::string status2_unread_text();
// "1C 00": the pair as every message writes it.
std::string status_registers_text(int status1, int status2);
// "0x000000-0x0FFFFF".
std::string span_text(const ProtectedSpan& span);
// What lifts a protection under `lock`, in words: "nimbrel unprotect clears it", or the lock
// that stands in its way.
std::string protection_way_out(StatusLock lock);

// Whether `span` reaches into 0x000000-0x010FFF, which an update and a restore erase and write.
bool flash_span_blocks_update(const ProtectedSpan& span);
// Reads both status registers and tells whether the protection keeps any byte of what an update
// and a restore write: 1 when it does not; 0 when it does (the failure names the span, the
// registers and the way out; FlashOutcome::write_protected) or a read failed
// (FlashOutcome::unreadable).
int flash_check_writable(ch341_class& dev);
// Writes both status registers (06, then 01 with two bytes: the one-byte form would clear QE and
// CMP) and waits for the write to end. 1 when the transfers went through and the wait ended.
int flash_write_status(ch341_class& dev, int status1, int status2);
// One more look at the status registers after a failed update, into the log: it tells a
// write-protected flash from a faulty one.
void flash_log_status_after_failure(ch341_class& dev);
