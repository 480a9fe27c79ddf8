// The decoder of the flash's protection, read through the simulated adapter: the span it names
// must be what the flash model refuses to program and erase, for every value of status register 1
// with CMP clear and set; and the refusal of an update or a restore it leads to.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "FlashFrames.h"
#include "HexBytes.h"
#include "SimWorkdir.h"
#include "SpiFlash.h"
#include "ch341_wrapper.h"
#include "flash.h"
#include "protection.h"
#include "test_update_support.h"

namespace {

constexpr uint32_t kSector = 0x1000;

std::string hex_pair(int status1, int status2) {
    char text[16];
    std::snprintf(text, sizeof text, "%02X %02X", status1, status2);
    return text;
}

// Whether the model refuses both a program of the sector's last byte and the sector's erase; it
// must not take one and refuse the other.
bool refuses(flashmodel::SpiFlash& flash, uint32_t sector) {
    const uint32_t last = sector + kSector - 1;
    run_enabled(flash, addressed(0x02, last) + " 00");
    const bool programmed = flash.memory()[last] == 0x00;
    flash.memory()[last] = 0x00;
    run_enabled(flash, addressed(0x20, sector));
    const bool erased = flash.memory()[last] == 0xFF;
    EXPECT_EQ(programmed, erased) << "sector 0x" << std::hex << sector;
    return !programmed && !erased;
}

}  // namespace

TEST(Protection, TheDecodedSpanIsWhatTheFlashRefuses) {
    SimWorkdir work;
    auto dev = open_programmer();
    // The registers are read by the row of the part the presence check found.
    flash_connect(*dev);
    for (const int status2 : {0x00, 0x40}) {
        for (int status1 = 0; status1 < 0x100; ++status1) {
            const std::string registers = hex_pair(status1, status2);
            SCOPED_TRACE("status registers " + registers);
            work.write_conf("protect=" + registers.substr(0, 2) + "\nstatus2=" + registers.substr(3) + "\n");
            const auto protection = flash_read_protection(*dev);
            ASSERT_TRUE(protection);
            // BUSY and WEL are no setting: the flash never reads them back as written.
            EXPECT_EQ(protection->status1, status1 & 0xFC);
            EXPECT_EQ(protection->status2, status2);
            const auto& span = protection->span;
            if (span) {
                EXPECT_EQ(span->first % kSector, 0u);
                EXPECT_EQ((span->last + 1) % kSector, 0u);
                EXPECT_LE(span->first, span->last);
                EXPECT_LT(span->last, static_cast<uint32_t>(kFlashSize));
            }
            flashmodel::SpiFlash flash;
            run_enabled(flash, "01 " + registers);
            for (uint32_t sector = 0; sector < static_cast<uint32_t>(kFlashSize); sector += kSector) {
                const bool inside = span && sector >= span->first && sector <= span->last;
                ASSERT_EQ(refuses(flash, sector), inside) << "sector 0x" << std::hex << sector;
            }
        }
    }
}

TEST(Protection, AnUpdateOrARestoreIsRefusedWhereTheSpanReachesWhatTheyWrite) {
    struct Row {
        const char* registers;  // protect= and status2=
        int writable;
        std::string reason;  // the failure; the log line of a span left alone, when writable
    };
    const std::string prefix = "the flash is write-protected at ";
    const Row rows[] = {
        {"00 00", 1, ""},
        {"04 00", 1, "status registers 04 00 protect 0x0F0000-0x0FFFFF, outside what an update or a restore writes"},
        // CMP: BP 000 protects everything, the upper 1/16's complement the rest, which the update needs.
        {"00 40", 0, prefix + "0x000000-0x0FFFFF (status registers 00 40): nimbrel unprotect clears it"},
        {"04 40", 0, prefix + "0x000000-0x0EFFFF (status registers 04 40): nimbrel unprotect clears it"},
        // The complement of the lowest block starts at 0x010000: the target id's sector.
        {"24 40", 0, prefix + "0x010000-0x0FFFFF (status registers 24 40): nimbrel unprotect clears it"},
        {"64 00", 0, prefix + "0x000000-0x000FFF (status registers 64 00): nimbrel unprotect clears it"},
        {"1C 40", 1, ""},
        {"9C 00", 0,
         prefix + "0x000000-0x0FFFFF (status registers 9C 00): nimbrel unprotect clears it unless the /WP pin is held "
                  "low (SRP0 is set)"},
        {"9C 02", 0, prefix + "0x000000-0x0FFFFF (status registers 9C 02): nimbrel unprotect clears it"},
        {"1C 01", 0,
         prefix + "0x000000-0x0FFFFF (status registers 1C 01): the status registers are locked down until the flash "
                  "loses power (SRP1 set): unplug the adapter, then nimbrel unprotect clears it"},
        {"9C 01", 0,
         prefix + "0x000000-0x0FFFFF (status registers 9C 01): the status registers are locked for good (SRP1 and "
                  "SRP0 set): nothing clears it"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.registers);
        SimWorkdir work;
        const std::string registers = row.registers;
        work.write_conf("trace=1\nprotect=" + registers.substr(0, 2) + "\nstatus2=" + registers.substr(3) + "\n");
        auto dev = open_programmer();
        flash_connect(*dev);
        work.clear_trace();
        EXPECT_EQ(flash_check_writable(*dev), row.writable);
        const auto sent = frames(work);
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[0].tx, "0500");
        EXPECT_EQ(sent[1].tx, "3500");
        if (row.writable == 1) {
            if (!row.reason.empty()) {
                EXPECT_NE(work.log_text().find(row.reason), std::string::npos) << work.log_text();
            }
            continue;
        }
        EXPECT_EQ(dev->failure_reason.get(), row.reason);
        EXPECT_EQ(dev->outcome.load(), FlashOutcome::write_protected);
    }
}

TEST(Protection, ARegisterThatCannotBeReadIsNoWritableFlash) {
    SimWorkdir work;
    auto dev = open_programmer();
    flash_connect(*dev);
    // The second status read, of status register 2, is the one that fails.
    work.write_conf("unplug_after=1\n");
    EXPECT_EQ(flash_check_writable(*dev), 0);
    EXPECT_EQ(dev->outcome.load(), FlashOutcome::unreadable);
    EXPECT_EQ(dev->failure_reason.get(), "status register read: the adapter reported a failed transfer");
}
