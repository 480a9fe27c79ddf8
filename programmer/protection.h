// The write protection of the flash: both status registers read and decoded into the span they
// keep from programs and erases, the check an update and a restore make before they erase, the
// status write that lifts it, and the look at it after a failed update. Winbond's parts keep CMP,
// which turns the span into the rest of the array, in status register 2: read alone, status
// register 1 says nothing is protected of a flash with 00 40, which protects every byte.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

class ch341_class;

// Status register 1's BP0-BP2, TB and SEC; status register 2's CMP.
inline constexpr int kStatus1ProtectBits = 0x7C;
inline constexpr int kStatus2Complement = 0x40;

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
    int status1 = 0;  // as read, BUSY and WEL included
    int status2 = 0;
    std::optional<ProtectedSpan> span;  // with CMP applied; nothing when no byte is protected
    StatusLock lock = StatusLock::none;
};

// Reads status register 1 (05) and status register 2 (35) and decodes them; nothing when a
// transfer failed.
std::optional<FlashProtection> flash_read_protection(ch341_class& dev);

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
