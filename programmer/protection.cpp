#include "protection.h"

#include "Log.h"
#include "ch341_wrapper.h"
#include "flash.h"
#include "operation.h"
#include "parts.h"
#include "spi_clock.h"

namespace {

constexpr uint8_t kOpReadStatus2 = 0x35;
constexpr uint8_t kOpWriteStatus = 0x01;
// BUSY and WEL: the chip's state of the moment, never a setting.
constexpr int kStatus1State = 0x03;
// A register that reads all ones was clocked from a line nobody drives.
constexpr int kFloating = 0xFF;

constexpr uint32_t kLastAddress = 0x0FFFFF;  // of the accepted 1 MiB parts

// The W25Q80's protection table with CMP clear: which span each setting of SEC, TB and BP2-BP0
// protects, in the order the datasheet lists them; `care` says which of the five bits the row
// looks at. A 1 MiB part has sixteen 64 KiB blocks.
struct ProtectionRow {
    int care;   // bits of status register 1 >> 2: BP0 1, BP1 2, BP2 4, TB 8, SEC 16
    int value;
    uint32_t first;
    uint32_t last;
};
constexpr ProtectionRow kProtectionTable[] = {
    {0b00111, 0b00000, 1, 0},  // none
    {0b11111, 0b00001, 0x0F0000, 0x0FFFFF}, {0b11111, 0b00010, 0x0E0000, 0x0FFFFF},
    {0b11111, 0b00011, 0x0C0000, 0x0FFFFF}, {0b11111, 0b00100, 0x080000, 0x0FFFFF},
    {0b11111, 0b01001, 0x000000, 0x00FFFF}, {0b11111, 0b01010, 0x000000, 0x01FFFF},
    {0b11111, 0b01011, 0x000000, 0x03FFFF}, {0b11111, 0b01100, 0x000000, 0x07FFFF},
    {0b10111, 0b00101, 0x000000, 0x0FFFFF}, {0b00110, 0b00110, 0x000000, 0x0FFFFF},
    {0b11111, 0b10001, 0x0FF000, 0x0FFFFF}, {0b11111, 0b10010, 0x0FE000, 0x0FFFFF},
    {0b11111, 0b10011, 0x0FC000, 0x0FFFFF}, {0b11110, 0b10100, 0x0F8000, 0x0FFFFF},
    {0b11111, 0b11001, 0x000000, 0x000FFF}, {0b11111, 0b11010, 0x000000, 0x001FFF},
    {0b11111, 0b11011, 0x000000, 0x003FFF}, {0b11110, 0b11100, 0x000000, 0x007FFF},
};

std::optional<ProtectedSpan> table_span(int status1) {
    const int bits = (status1 >> 2) & 0x1F;
    for (const ProtectionRow& row : kProtectionTable) {
        if ((bits & row.care) != row.value) continue;
        if (row.first > row.last) return std::nullopt;
        return ProtectedSpan{row.first, row.last};
    }
    return std::nullopt;
}

// CMP's table is the other one's complement, row by row: none becomes the whole array, the
// whole array none, and a span at one end the rest of the array from the other end.
std::optional<ProtectedSpan> complement(const std::optional<ProtectedSpan>& span) {
    if (!span) return ProtectedSpan{0, kLastAddress};
    if (span->first == 0 && span->last == kLastAddress) return std::nullopt;
    if (span->first == 0) return ProtectedSpan{span->last + 1, kLastAddress};
    return ProtectedSpan{0, span->first - 1};
}

StatusLock lock_of(const FlashPart& part, int status1, int status2) {
    const bool srp0 = (status1 & part.srp0) != 0;
    if ((status2 & part.srp1) != 0) return srp0 ? StatusLock::permanent : StatusLock::power_supply;
    // With QE set the /WP pin is the quad interface's IO2 and locks nothing.
    if (srp0 && (status2 & part.quad_enable) == 0) return StatusLock::wp_pin;
    return StatusLock::none;
}

FlashProtection decode(const FlashPart& part, int status1, int status2) {
    const bool unread = status2 == kFloating;
    const int taken2 = unread ? 0 : status2;
    const auto span = table_span(status1);
    return {&part,  status1, status2, unread, (taken2 & part.complement) != 0 ? complement(span) : span,
            lock_of(part, status1, taken2)};
}

// Both registers, as one read of each gives them; nothing when a transfer failed.
std::optional<std::pair<int, int>> read_registers(ch341_class& dev) {
    if (flash_read_status(dev) == 0) return std::nullopt;
    const int status1 = dev.flash_status_reg1;
    if (flash_send(dev, {kOpReadStatus2, 0x00}) == 0) return std::nullopt;
    return std::pair(status1, static_cast<int>(dev.iobuffer[1]));
}

}  // namespace

std::optional<FlashProtection> flash_read_protection(ch341_class& dev) {
    const FlashPart* part = flash_part(dev.jedec_id.load(std::memory_order_relaxed));
    if (part == nullptr) return std::nullopt;
    auto registers = read_registers(dev);
    if (!registers) return std::nullopt;
    int status1 = registers->first;
    int status2 = registers->second;
    // Where the clock may step down the pair is read again: a clip that misses bits would pass a
    // protection off that is none (or hide one); two reads that differ take the clock a rung down.
    while (spi_clock_can_step(dev)) {
        const auto again = read_registers(dev);
        if (!again) return std::nullopt;
        if (again->first == status1 && again->second == status2) break;
        const std::string why = format_text("two reads of the status registers gave %s and %s",
                                            status_registers_text(status1, status2).c_str(),
                                            status_registers_text(again->first, again->second).c_str());
        if (!spi_clock_step_down(dev, why)) return std::nullopt;
        const auto lower = read_registers(dev);
        if (!lower) return std::nullopt;
        status1 = lower->first;
        status2 = lower->second;
    }
    return decode(*part, status1, status2);
}

StatusPair kept_registers(const FlashProtection& protection) {
    return {protection.status1 & ~kStatus1State, protection.status2 & ~protection.part->suspend};
}

StatusPair unprotected_registers(const FlashProtection& protection) {
    const FlashPart& part = *protection.part;
    const StatusPair kept = kept_registers(protection);
    return {kept.status1 & ~part.protect_bits1, kept.status2 & ~(part.complement | part.security_locks)};
}

int status2_after_unprotect(const FlashProtection& before) {
    return unprotected_registers(before).status2 | (kept_registers(before).status2 & before.part->security_locks);
}

std::string status2_unread_text() {
    return "status register 2 reads FF: it may not exist on this part, or the clip does not carry it; its "
           "CMP and lock bits are not known";
}

std::string status_registers_text(int status1, int status2) { return format_text("%02X %02X", status1, status2); }

std::string span_text(const ProtectedSpan& span) { return format_text("0x%06X-0x%06X", span.first, span.last); }

std::string protection_way_out(StatusLock lock) {
    switch (lock) {
        case StatusLock::none: break;
        case StatusLock::wp_pin: return "nimbrel unprotect clears it unless the /WP pin is held low (SRP0 is set)";
        case StatusLock::power_supply:
            return "the status registers are locked down until the flash loses power (SRP1 set): unplug the adapter, "
                   "then nimbrel unprotect clears it";
        case StatusLock::permanent: return "the status registers are locked for good (SRP1 and SRP0 set): nothing clears it";
    }
    return "nimbrel unprotect clears it";
}

bool flash_span_blocks_update(const ProtectedSpan& span) { return span.first < static_cast<uint32_t>(kBackupSize); }

int flash_check_writable(ch341_class& dev) {
    const auto protection = flash_read_protection(dev);
    if (!protection && flash_part(dev.jedec_id.load(std::memory_order_relaxed)) == nullptr)
        return flash_fail(dev, "the flash's part is not known, so neither is its protection", FlashOutcome::unreadable);
    if (!protection)
        return flash_fail(dev, "status register read: the adapter reported a failed transfer", FlashOutcome::unreadable);
    if (protection->status2_unread) log_warn("%s", status2_unread_text().c_str());
    if (!protection->span) return 1;
    const std::string registers = status_registers_text(protection->status1, protection->status2);
    if (!flash_span_blocks_update(*protection->span)) {
        log_info("status registers %s protect %s, outside what an update or a restore writes", registers.c_str(),
                 span_text(*protection->span).c_str());
        return 1;
    }
    return flash_fail(dev,
                      format_text("the flash is write-protected at %s (status registers %s): %s",
                                  span_text(*protection->span).c_str(), registers.c_str(),
                                  protection_way_out(protection->lock).c_str()),
                      FlashOutcome::write_protected);
}

int flash_write_status(ch341_class& dev, int status1, int status2) {
    return flash_write_enable(dev) &&
           flash_send(dev, {kOpWriteStatus, static_cast<uint8_t>(status1), static_cast<uint8_t>(status2)}) &&
           flash_wait_busy(dev);
}

void flash_log_status_after_failure(ch341_class& dev) {
    const auto protection = flash_read_protection(dev);
    if (!protection) {
        log_warn("the status registers could not be read after the failed update");
        return;
    }
    const std::string registers = status_registers_text(protection->status1, protection->status2);
    if (protection->span) {
        log_error("status registers after the failed update: %s: write-protected at %s", registers.c_str(),
                  span_text(*protection->span).c_str());
    } else {
        log_info("status registers after the failed update: %s (no block protected%s)", registers.c_str(),
                 (protection->status1 & kStatusBusy) != 0 ? ", still busy" : "");
    }
}
