// Write protection of the flash model: the status register write (06 01, and 50 01 for a volatile
// one) and the block-protect bits of status register 1 as the W25Q80's table maps them, which
// programs and erases honour without a word.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "FlashFrames.h"
#include "HexBytes.h"
#include "SpiFlash.h"

using flashmodel::SpiFlash;
using flashmodel::Timing;

namespace {


// Puts the address after the opcode, high byte first, and drops bits above 23: 0x20 with 0x0EFFFF
// gives 20 0E FF FF. Without data the frame is exactly the four bytes an erase must have.
std::vector<uint8_t> addressed(uint8_t opcode, uint32_t address, const std::vector<uint8_t>& data = {}) {
    std::vector<uint8_t> frame(4 + data.size());
    frame[0] = opcode;
    frame[1] = static_cast<uint8_t>(address >> 16);
    frame[2] = static_cast<uint8_t>(address >> 8);
    frame[3] = static_cast<uint8_t>(address);
    std::copy(data.begin(), data.end(), frame.begin() + 4);
    return frame;
}

// Runs one write-enabled frame to its end (timing none: one status read lets it finish).
void run(SpiFlash& flash, const std::vector<uint8_t>& frame) {
    // Write enable has to be a frame of its own, and it is needed before each operation because a
    // finished or refused one clears WEL.
    transact(flash, hex_bytes("06"));
    transact(flash, frame);
    transact(flash, hex_bytes("05 00"));
}

// Byte 0 is the FF received while the opcode goes out, so the register is byte 1. With timing none
// this read also lets a running operation finish, but it returns the value from before that.
uint8_t status1(SpiFlash& flash) { return transact(flash, hex_bytes("05 00"))[1]; }

// Where part of the array stays writable, the two addresses sit on either side of the boundary.
// Status 0x04 protects from 0x0F0000 up, so 0x0EFFFF is the last writable byte. An error of one
// byte in the range would show.
struct MapRow {
    uint8_t status;
    const char* covers;
    uint32_t inside;   // an address the setting protects
    int64_t outside;   // one it leaves writable; -1 when it protects the whole array
};

// GoogleTest finds this by argument lookup and prints the row's text instead of its raw bytes.
void PrintTo(const MapRow& row, std::ostream* out) { *out << row.covers; }

// Status register 1: BP0 0x04, BP1 0x08, BP2 0x10, TB 0x20, SEC 0x40.
const MapRow kMap[] = {
    {0x04, "upper 1/16", 0x0F0000, 0x0EFFFF},  {0x08, "upper 1/8", 0x0E0000, 0x0DFFFF},
    {0x0C, "upper 1/4", 0x0C0000, 0x0BFFFF},   {0x10, "upper 1/2", 0x080000, 0x07FFFF},
    {0x24, "lower 1/16", 0x00FFFF, 0x010000},  {0x28, "lower 1/8", 0x01FFFF, 0x020000},
    {0x2C, "lower 1/4", 0x03FFFF, 0x040000},   {0x30, "lower 1/2", 0x07FFFF, 0x080000},
    {0x14, "all (BP2 BP0)", 0x000000, -1},     {0x34, "all (TB BP2 BP0)", 0x0FFFFF, -1},
    {0x18, "all (BP2 BP1)", 0x07FFFF, -1},     {0x5C, "all (SEC BP2 BP1 BP0)", 0x000000, -1},
    {0x44, "upper 4 KiB", 0x0FF000, 0x0FEFFF}, {0x48, "upper 8 KiB", 0x0FE000, 0x0FDFFF},
    {0x4C, "upper 16 KiB", 0x0FC000, 0x0FBFFF}, {0x50, "upper 32 KiB", 0x0F8000, 0x0F7FFF},
    {0x54, "upper 32 KiB (BP0 ignored)", 0x0F8000, 0x0F7FFF}, {0x64, "lower 4 KiB", 0x000FFF, 0x001000},
    {0x68, "lower 8 KiB", 0x001FFF, 0x002000}, {0x6C, "lower 16 KiB", 0x003FFF, 0x004000},
    {0x70, "lower 32 KiB", 0x007FFF, 0x008000},
};

class ProtectionMap : public ::testing::TestWithParam<MapRow> {};

TEST_P(ProtectionMap, ProgramsAndErasesInsideAreIgnored) {
    const MapRow& row = GetParam();
    std::vector<uint32_t> addresses{row.inside};
    if (row.outside >= 0) addresses.push_back(static_cast<uint32_t>(row.outside));
    for (const uint32_t address : addresses) {
        const bool protects = address == row.inside;
        SCOPED_TRACE(testing::Message() << "address 0x" << std::hex << address);
        for (const uint8_t erase : {uint8_t{0x20}, uint8_t{0x52}, uint8_t{0xD8}}) {
            // A block erase whose block reaches into the protected span is refused as a whole.
            const size_t block = erase == 0x20 ? 0x1000 : erase == 0x52 ? 0x8000 : 0x10000;
            // Aligns down to the block's start. For status 0x44 and address 0x0FEFFF, the 64 KiB
            // block starts at 0x0F0000 and runs into the protected 0x0FF000, so that erase is
            // refused. The 4 KiB sector 0x0FE000 ends just below it and is erased.
            const uint32_t first = address & ~static_cast<uint32_t>(block - 1);
            const auto guarded = SpiFlash::protected_range(row.status, 1 << 20);
            // Both spans are half-open, so a block that ends exactly where the protection begins
            // does not touch it.
            const bool touches = first < guarded.offset + guarded.length && first + block > guarded.offset;
            SpiFlash flash;
            // Writing to the array directly bypasses the protection. The 00 makes an erase
            // visible, as a fresh array is already FF.
            flash.memory()[address] = 0x00;
            flash.set_power_up_status(row.status, false);
            run(flash, addressed(erase, address));
            EXPECT_EQ(flash.memory()[address], touches ? 0x00 : 0xFF) << "erase " << std::hex << int(erase);
            EXPECT_FALSE(flash.write_enabled()) << "WEL stays set after a refused erase";
            // The expectation for the larger blocks comes from protected_range, the model's own
            // function. For the 4 KiB sector it must agree with the table, which ties that
            // function to values written down independently.
            if (erase == 0x20) {
                EXPECT_EQ(touches, protects) << "the sector erase tells the row's own address";
            }
        }
        SpiFlash flash;
        flash.set_power_up_status(row.status, false);
        // Starting at the page's first byte, 256 bytes fill the page without wrapping. The
        // smallest protected span is 4 KiB, so the whole page lies on one side of the boundary.
        run(flash, addressed(0x02, address & ~0xFFu, std::vector<uint8_t>(256, 0x5A)));
        EXPECT_EQ(flash.memory()[address], protects ? 0xFF : 0x5A) << "program";
        // The comparison is exact, so it also shows that BUSY and WEL are clear after a refused
        // program.
        EXPECT_EQ(status1(flash), row.status) << "the protection bits read back";
    }
    // A chip erase is refused while any block is protected.
    SpiFlash flash;
    flash.memory()[row.inside] = 0x00;
    flash.set_power_up_status(row.status, false);
    run(flash, hex_bytes("C7"));
    EXPECT_EQ(flash.memory()[row.inside], 0x00);
}

// Test names may hold only letters, digits and underscores, so "upper 1/16" becomes upper_1_16.
// They must also differ, which is why the second "upper 32 KiB" row carries its remark about BP0.
INSTANTIATE_TEST_SUITE_P(W25Q80, ProtectionMap, ::testing::ValuesIn(kMap), [](const auto& row) {
    std::string name = row.param.covers;
    for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
});

TEST(SpiFlashProtection, NoProtectionLeavesEveryCommandItsEffect) {
    SpiFlash flash;
    flash.memory()[0x0FFFFF] = 0x00;
    run(flash, hex_bytes("60"));
    EXPECT_EQ(flash.memory()[0x0FFFFF], 0xFF);
    EXPECT_EQ(SpiFlash::protected_range(0x00, 1 << 20).length, 0u);
    // BUSY, WEL and SRP0 are no block-protect bits.
    EXPECT_EQ(SpiFlash::protected_range(0x83, 1 << 20).length, 0u);
}

TEST(SpiFlashProtection, StatusWrites) {
    struct Row {
        const char* name;
        std::vector<std::string> frames;
        // Sent in order to a new flash. The order matters: in the row with 50, 05 00, 01 1C, the
        // status read uses up the 50 and the write has no effect.
        bool locked;
        uint8_t now;       // status register 1 afterwards, BUSY and WEL aside
        uint8_t stored;    // its non-volatile bits
        uint8_t after_power_cycle;
    };
    // Rows that expect a refusal start from 0x00 and try to set bits. The locked row starts from
    // 0x1C and tries to clear them, so in each a write that got through would change the result.
    const Row rows[] = {
        {"06 then 01 writes it", {"06", "01 1C", "05 00"}, false, 0x1C, 0x1C, 0x1C},
        {"with status register 2 after it", {"06", "01 64 00", "05 00"}, false, 0x64, 0x64, 0x64},
        {"without 06 nothing changes", {"01 1C", "05 00"}, false, 0x00, 0x00, 0x00},
        {"BUSY and WEL cannot be written", {"06", "01 03", "05 00"}, false, 0x00, 0x00, 0x00},
        {"a frame cut short is dropped", {"06", "01", "05 00"}, false, 0x00, 0x00, 0x00},
        {"an overlong frame is dropped", {"06", "01 1C 00 00", "05 00"}, false, 0x00, 0x00, 0x00},
        {"50 then 01 is volatile", {"50", "01 1C"}, false, 0x1C, 0x00, 0x00},
        {"50 counts for the next command only", {"50", "05 00", "01 1C"}, false, 0x00, 0x00, 0x00},
        {"locked down, the write is refused", {"06", "01 00", "05 00"}, true, 0x1C, 0x1C, 0x1C},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SpiFlash flash;
        flash.set_power_up_status(row.locked ? 0x1C : 0x00, row.locked);
        for (const auto& frame : row.frames) transact(flash, hex_bytes(frame));
        // The mask removes bits 0 and 1, so a row need not say whether a dropped frame leaves WEL
        // set.
        EXPECT_EQ(status1(flash) & 0xFC, row.now);
        EXPECT_EQ(flash.stored_status(), row.stored);
        // Opcode 35 reads status register 2, whose bit 0 is the lock given at power-up. No row's
        // frames may change it.
        EXPECT_EQ(transact(flash, hex_bytes("35 00"))[1], row.locked ? 0x01 : 0x00) << "SRP1";
        flash.power_cycle();
        // No mask is needed here, since a power cycle clears WEL and leaves nothing running. The
        // volatile row falls back from 0x1C to the stored 0x00.
        EXPECT_EQ(status1(flash), row.after_power_cycle);
    }
}

TEST(SpiFlashProtection, AStatusWriteIsBusyForItsTypicalTime) {
    using namespace std::chrono;
    SpiFlash flash;
    flash.set_timing(Timing::datasheet);
    transact(flash, hex_bytes("06"));
    // Taken before the frame is sent, so the measured time cannot come out shorter than the busy
    // time.
    const auto started = steady_clock::now();
    transact(flash, hex_bytes("01 1C"));
    // The value is 03 and not 1F: the new protection bits show only once the write has finished.
    EXPECT_EQ(transact(flash, hex_bytes("05 00")), hex_bytes("FF 03"));
    while (flash.busy() && steady_clock::now() < started + seconds(5)) std::this_thread::sleep_for(milliseconds(1));
    // Only a lower bound is checked, because a loaded machine may notice the end late. The
    // five-second limit in the loop keeps a write that never ends from hanging the test.
    EXPECT_GE(steady_clock::now() - started, milliseconds(10));
    EXPECT_EQ(transact(flash, hex_bytes("05 00")), hex_bytes("FF 1C"));
}

}  // namespace
