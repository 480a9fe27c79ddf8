// Write protection of the flash model: the span that BP0-BP2, TB, SEC (status register 1) and CMP
// (status register 2) keep from programs and erases, row by row as the W25Q80DV/DL datasheets'
// tables give it; the status writes (06 01 with one byte or two, 31 on the W25Q80DL, 50 before
// either for a volatile one) and what locks them (SRP1, SRP0 with the /WP pin, the one-time LB bits).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "FlashFrames.h"
#include "HexBytes.h"
#include "SpiFlash.h"

namespace flashmodel {

// Puts the flash model's two status registers into each protection setting and tries programs and
// erases over the 1 MiB array to see which are refused. Rows of a datasheet table are matched
// against the 32 values of the five setting bits, and each match runs on a fresh SpiFlash whose
// accepted and refused operations must agree with the row's span. Further tests run status write
// sequences, power cycles and the busy time of a status write. This printer sits in the namespace
// of StatusRegisters because googletest finds it by argument-dependent lookup.
void PrintTo(const StatusRegisters& r, std::ostream* out) {
    char text[32];
    std::snprintf(text, sizeof text, "status registers %02X %02X", r.status1, r.status2);
    *out << text;
}

}  // namespace flashmodel

using flashmodel::Chip;
using flashmodel::SpiFlash;
using flashmodel::StatusRegisters;
using flashmodel::Timing;

namespace {

constexpr uint32_t kFlashSize = 1 << 20;
constexpr uint32_t kSector = 0x1000;

// Yields a leading space and two digits, so results can be appended to an opcode: "01" with 0x1C
// and 0x40 becomes "01 1C 40". The mask keeps the text at two digits.
std::string byte_hex(uint32_t value) {
    char text[8];
    std::snprintf(text, sizeof text, " %02X", static_cast<unsigned>(value & 0xFF));
    return text;
}

StatusRegisters registers(SpiFlash& flash) {
    // Byte 0 of each reply was clocked during the opcode, so the value is byte 1. The mask drops
    // BUSY and WEL: 1E reads as 1C. Braces evaluate left to right, so the 05 read, which can
    // finish a pending write, comes before the 35 read.
    return {static_cast<uint8_t>(transact(flash, hex_bytes("05 00"))[1] & 0xFC), transact(flash, hex_bytes("35 00"))[1]};
}


// The datasheets' tables: SEC, TB, BP2, BP1, BP0 ('X': either), CMP, and the span they protect.
struct DatasheetRow {
    const char* bits;
    int cmp;
    const char* span;  // "first-last" in hex, or "none"
};

void PrintTo(const DatasheetRow& row, std::ostream* out) { *out << row.bits << " CMP " << row.cmp << ": " << row.span; }

// The second half repeats the bit patterns of the first with CMP set and protects the complement:
// 00001 covers 0F0000-0FFFFF with CMP 0 and 000000-0EFFFF with CMP 1.
const DatasheetRow kDatasheet[] = {
    {"XX000", 0, "none"},
    {"00001", 0, "0F0000-0FFFFF"}, {"00010", 0, "0E0000-0FFFFF"}, {"00011", 0, "0C0000-0FFFFF"},
    {"00100", 0, "080000-0FFFFF"}, {"01001", 0, "000000-00FFFF"}, {"01010", 0, "000000-01FFFF"},
    {"01011", 0, "000000-03FFFF"}, {"01100", 0, "000000-07FFFF"}, {"0X101", 0, "000000-0FFFFF"},
    {"XX11X", 0, "000000-0FFFFF"},
    {"10001", 0, "0FF000-0FFFFF"}, {"10010", 0, "0FE000-0FFFFF"}, {"10011", 0, "0FC000-0FFFFF"},
    {"1010X", 0, "0F8000-0FFFFF"}, {"11001", 0, "000000-000FFF"}, {"11010", 0, "000000-001FFF"},
    {"11011", 0, "000000-003FFF"}, {"1110X", 0, "000000-007FFF"},

    {"XX000", 1, "000000-0FFFFF"},
    {"00001", 1, "000000-0EFFFF"}, {"00010", 1, "000000-0DFFFF"}, {"00011", 1, "000000-0BFFFF"},
    {"00100", 1, "000000-07FFFF"}, {"01001", 1, "010000-0FFFFF"}, {"01010", 1, "020000-0FFFFF"},
    {"01011", 1, "040000-0FFFFF"}, {"01100", 1, "080000-0FFFFF"}, {"0X101", 1, "none"},
    {"XX11X", 1, "none"},
    {"10001", 1, "000000-0FEFFF"}, {"10010", 1, "000000-0FDFFF"}, {"10011", 1, "000000-0FBFFF"},
    {"1010X", 1, "000000-0F7FFF"}, {"11001", 1, "001000-0FFFFF"}, {"11010", 1, "002000-0FFFFF"},
    {"11011", 1, "004000-0FFFFF"}, {"1110X", 1, "008000-0FFFFF"},
};

// SEC, TB, BP2, BP1, BP0 as bits 4 to 0; status register 1 holds them from bit 2 on.
bool matches(const DatasheetRow& row, int setting, int cmp) {
    if (row.cmp != cmp) return false;
    for (int bit = 0; bit < 5; ++bit) {
        // The text starts with the highest bit while `bit` counts from the lowest, hence 4 - bit.
        // Row "1010X" accepts settings 20 (10100) and 21 (10101); 22 (10110) fails at bit 1.
        const char want = row.bits[4 - bit];
        if (want != 'X' && (want == '1') != (((setting >> bit) & 1) != 0)) return false;
    }
    return true;
}

struct Span {
    uint32_t first = 0;
    uint32_t last = 0;
    // `last` is inclusive but begin + length is one past the end, so the two comparisons differ.
    // With a span from 0F0000, the sector at 0EF000 ends at 0F0000 and does not touch it.
    bool touches(uint32_t begin, uint32_t length) const { return begin <= last && begin + length > first; }
};

std::optional<Span> parse_span(const std::string& text) {
    // No span has to be told apart from a default Span, which would still cover the byte at
    // address 0.
    if (text == "none") return std::nullopt;
    // Six digits, a dash at position 6, and the second number from position 7.
    return Span{static_cast<uint32_t>(std::stoul(text.substr(0, 6), nullptr, 16)),
                static_cast<uint32_t>(std::stoul(text.substr(7), nullptr, 16))};
}

// Whether the erase `frame` of the `length` bytes at `address` took: a byte poked to 0 at either
// end of them reads erased afterwards.
bool erased(SpiFlash& flash, const std::string& frame, uint32_t address, uint32_t length) {
    // Poking the array directly bypasses the protection, so both ends are 0 even inside a
    // protected span.
    flash.memory()[address] = 0x00;
    flash.memory()[address + length - 1] = 0x00;
    run_enabled(flash, frame);
    // Holds for a refused erase as well as for one that was carried out.
    EXPECT_FALSE(flash.write_enabled()) << "WEL stays set after " << frame;
    const bool first = flash.memory()[address] == 0xFF;
    // Both ends must agree, so an erase that covered only part of its range fails here instead of
    // counting as done or refused.
    EXPECT_EQ(first, flash.memory()[address + length - 1] == 0xFF) << "half an erase";
    return first;
}

// Programs and erases of every 4 KiB sector, 32 and 64 KiB block and the chip are refused exactly
// where `span` lies.
void expect_protected_span(SpiFlash& flash, const std::optional<Span>& span) {
    // Without a span this is false for every range, so each operation is expected to succeed.
    const auto inside = [&](uint32_t begin, uint32_t length) { return span && span->touches(begin, length); };
    for (uint32_t sector = 0; sector < kFlashSize; sector += kSector) {
        SCOPED_TRACE(testing::Message() << "sector at 0x" << std::hex << sector);
        const uint32_t last = sector + kSector - 1;
        // The program comes before the erase check because the sector is still all FF at this
        // point: a refused program leaves FF in its last byte. The erase check then sets that byte
        // to 0 itself.
        run_enabled(flash, addressed(0x02, last) + " 00");
        EXPECT_EQ(flash.memory()[last] == 0x00, !inside(sector, kSector)) << "program";
        EXPECT_EQ(erased(flash, addressed(0x20, sector), sector, kSector), !inside(sector, kSector)) << "sector erase";
    }
    for (const uint32_t block : {0x8000u, 0x10000u}) {
        for (uint32_t address = 0; address < kFlashSize; address += block) {
            // A block that the span only partly covers is refused whole: with 0FF000-0FFFFF
            // protected, the 32 KiB block at 0F8000 must stay, although its first seven sectors
            // are unprotected.
            EXPECT_EQ(erased(flash, addressed(block == 0x8000 ? 0x52 : 0xD8, address), address, block),
                      !inside(address, block))
                << "block erase of " << block << " bytes at 0x" << std::hex << address;
        }
    }
    // One protected byte keeps the whole chip erase from starting.
    EXPECT_EQ(erased(flash, "C7", 0, kFlashSize), !span) << "chip erase";
}

class Datasheet : public ::testing::TestWithParam<DatasheetRow> {};

TEST_P(Datasheet, ProgramsAndErasesInsideTheSpanAreIgnored) {
    const DatasheetRow& row = GetParam();
    const auto span = parse_span(row.span);
    int settings = 0;
    for (int setting = 0; setting < 32; ++setting) {
        if (!matches(row, setting, row.cmp)) continue;
        ++settings;
        // Bit 0 of the setting, BP0, lands in bit 2 of status register 1, and CMP in bit 6 of
        // status register 2. Setting 20 with CMP 1 becomes 50 40.
        const StatusRegisters wanted{static_cast<uint8_t>(setting << 2), static_cast<uint8_t>(row.cmp << 6)};
        SCOPED_TRACE(testing::PrintToString(wanted));
        // A new flash for each setting, since the previous one keeps its protection and the zeros
        // that refused erases left behind.
        SpiFlash flash;
        run_enabled(flash, "01" + byte_hex(wanted.status1) + byte_hex(wanted.status2));
        // Stops here if the setting did not take, because the span checks would then test a
        // different protection.
        ASSERT_EQ(registers(flash), wanted);
        expect_protected_span(flash, span);
    }
    // A row whose bits match no setting would otherwise pass without having tested anything.
    EXPECT_GT(settings, 0);
}

INSTANTIATE_TEST_SUITE_P(W25Q80, Datasheet, ::testing::ValuesIn(kDatasheet), [](const auto& row) {
    return std::string(row.param.bits) + "_CMP" + std::to_string(row.param.cmp);
});

// Checks the table itself. Each of the 64 combinations has exactly one row, so the row-by-row test
// skips none and has no two rows that contradict each other.
TEST(SpiFlashProtection, EverySettingHasOneRowOfTheDatasheet) {
    for (int cmp = 0; cmp < 2; ++cmp) {
        for (int setting = 0; setting < 32; ++setting) {
            int rows = 0;
            for (const DatasheetRow& row : kDatasheet) rows += matches(row, setting, cmp) ? 1 : 0;
            EXPECT_EQ(rows, 1) << "SEC TB BP " << setting << ", CMP " << cmp;
        }
    }
}

TEST(SpiFlashProtection, StatusWrites) {
    struct Row {
        const char* name;
        std::vector<std::string> frames;
        StatusRegisters start;  // as the flash powered up
        StatusRegisters now;    // afterwards, BUSY and WEL aside
        // Differs from `now` when a write was volatile: it changes the registers but not what the
        // flash keeps.
        StatusRegisters kept;   // the non-volatile bits
        StatusRegisters after_power_cycle;
        Chip chip = Chip::w25q80dv;
        bool wp_high = true;
    };
    // In the row that mixes both kinds of write, 50 and 01 1C 00 set 1C for the present only, then
    // 06 and 31 40 store status register 2 alone. The registers read 1C 40, while 00 40 is kept
    // and returns after the power cycle. A start of 1C 01 comes back as 1C 00, but 9C 01, with
    // SRP0 set too, stays locked.
    const Row rows[] = {
        {"06 01 with two bytes writes both", {"06", "01 1C 42", "05 00"}, {}, {0x1C, 0x42}, {0x1C, 0x42}, {0x1C, 0x42}},
        {"06 01 with one byte clears QE and CMP", {"06", "01 1C", "05 00"}, {0x00, 0x42}, {0x1C, 0x00}, {0x1C, 0x00},
         {0x1C, 0x00}},
        {"the security locks, once set, stay", {"06", "01 00", "05 00"}, {0x00, 0x28}, {0x00, 0x28}, {0x00, 0x28},
         {0x00, 0x28}},
        {"a security lock is set like the other bits", {"06", "01 00 10", "05 00"}, {}, {0x00, 0x10}, {0x00, 0x10},
         {0x00, 0x10}},
        {"SUS and the reserved bit cannot be written", {"06", "01 00 84", "05 00"}, {}, {}, {}, {}},
        {"BUSY and WEL cannot be written", {"06", "01 03 00", "05 00"}, {}, {}, {}, {}},
        {"without 06 nothing changes", {"01 1C 40", "05 00"}, {}, {}, {}, {}},
        {"a frame cut short is dropped", {"06", "01", "05 00"}, {}, {}, {}, {}},
        {"an overlong frame is dropped", {"06", "01 1C 00 00", "05 00"}, {}, {}, {}, {}},
        {"31 writes status register 2 alone on the W25Q80DL", {"06", "31 42", "05 00"}, {0x1C, 0x00}, {0x1C, 0x42},
         {0x1C, 0x42}, {0x1C, 0x42}, Chip::w25q80dl},
        {"the W25Q80DV takes no 31", {"06", "31 42", "05 00"}, {0x1C, 0x00}, {0x1C, 0x00}, {0x1C, 0x00}, {0x1C, 0x00}},
        {"50 then 01 is volatile", {"50", "01 1C 40"}, {}, {0x1C, 0x40}, {}, {}},
        {"50 then 31 on the W25Q80DL", {"50", "31 40"}, {0x1C, 0x00}, {0x1C, 0x40}, {0x1C, 0x00}, {0x1C, 0x00},
         Chip::w25q80dl},
        {"a write after a volatile one keeps both", {"50", "01 1C 00", "06", "31 40", "05 00"}, {}, {0x1C, 0x40},
         {0x00, 0x40}, {0x00, 0x40}, Chip::w25q80dl},
        {"50 counts for the next command only", {"50", "05 00", "01 1C 00"}, {}, {}, {}, {}},
        {"SRP1:SRP0 10 refuses writes until the power goes, which clears SRP1", {"06", "01 00 00", "05 00"},
         {0x1C, 0x01}, {0x1C, 0x01}, {0x1C, 0x01}, {0x1C, 0x00}},
        {"the power-supply lock-down refuses a volatile write too", {"50", "01 00 00"}, {0x1C, 0x01}, {0x1C, 0x01},
         {0x1C, 0x01}, {0x1C, 0x00}},
        {"SRP1:SRP0 11 refuses them for good", {"06", "01 00 00", "05 00"}, {0x9C, 0x01}, {0x9C, 0x01}, {0x9C, 0x01},
         {0x9C, 0x01}},
        {"SRP0 with the /WP pin low refuses them", {"06", "01 00 00", "05 00"}, {0x9C, 0x00}, {0x9C, 0x00},
         {0x9C, 0x00}, {0x9C, 0x00}, Chip::w25q80dv, false},
        {"SRP0 with the /WP pin high lets them through", {"06", "01 80 00", "05 00"}, {0x9C, 0x00}, {0x80, 0x00},
         {0x80, 0x00}, {0x80, 0x00}},
        {"with QE set the /WP pin is IO2 and locks nothing", {"06", "01 80 02", "05 00"}, {0x9C, 0x02}, {0x80, 0x02},
         {0x80, 0x02}, {0x80, 0x02}, Chip::w25q80dv, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SpiFlash flash;
        flash.set_chip(row.chip);
        flash.set_write_protect_pin(row.wp_high);
        flash.set_power_up_status(row.start);
        // Frames are sent as they stand, without an added 06, because some rows depend on its
        // absence or on 50 in its place.
        for (const auto& frame : row.frames) transact(flash, hex_bytes(frame));
        EXPECT_EQ(registers(flash), row.now);
        // Has to be read before the power cycle, which makes the registers and the stored bits
        // equal again.
        EXPECT_EQ(flash.stored_status(), row.kept);
        flash.power_cycle();
        EXPECT_EQ(registers(flash), row.after_power_cycle);
        EXPECT_EQ(flash.stored_status(), row.after_power_cycle);
    }
}

TEST(SpiFlashProtection, AWriteGoesThroughOnceAPowerSupplyLockDownHasEnded) {
    SpiFlash flash;
    flash.set_power_up_status({0x1C, 0x01});
    // Refused because SRP1 is set. The identical frame after the power cycle succeeds, since the
    // cycle turned 1C 01 into 1C 00.
    run_enabled(flash, "01 00 00");
    ASSERT_EQ(registers(flash), (StatusRegisters{0x1C, 0x01}));
    flash.power_cycle();
    run_enabled(flash, "01 00 00");
    EXPECT_EQ(registers(flash), StatusRegisters{});
}

TEST(SpiFlashProtection, AStatusWriteIsBusyForItsTypicalTime) {
    using namespace std::chrono;
    SpiFlash flash;
    flash.set_timing(Timing::datasheet);
    transact(flash, hex_bytes("06"));
    // Taken before the write frame goes out, so the measured time cannot come out shorter than the
    // busy time.
    const auto started = steady_clock::now();
    transact(flash, hex_bytes("01 1C 40"));
    EXPECT_EQ(transact(flash, hex_bytes("05 00")), hex_bytes("FF 03"));
    EXPECT_EQ(transact(flash, hex_bytes("35 00")), hex_bytes("FF 00")) << "status register 2 changed before the write ended";
    while (flash.busy() && steady_clock::now() < started + seconds(5)) std::this_thread::sleep_for(milliseconds(1));
    // Only a lower bound, as a loaded machine may take longer. The loop above gives up after five
    // seconds, and a write still pending then fails the register check below.
    EXPECT_GE(steady_clock::now() - started, milliseconds(10));
    EXPECT_EQ(registers(flash), (StatusRegisters{0x1C, 0x40}));
}

}  // namespace
