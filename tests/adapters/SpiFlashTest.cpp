// The flash model driven directly, frame by frame, as an adapter drives it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "FlashFrames.h"
#include "HexBytes.h"
#include "SpiFlash.h"

using flashmodel::Faults;
using flashmodel::SpiFlash;
using flashmodel::Timing;

namespace {


// Sends hex frames to a SpiFlash and checks the replies, the memory array and the WEL and BUSY
// flags. Most behaviour is held in a table of cases, each run on a fresh flash by one
// parameterized test that presets the array, sends the frames in order and compares the result.
// With the default timing, a program or erase ends with the next 05 frame: that frame still
// answers 03 and a second one 00, so a case needs a status read before its array is final.
// Separate tests cover power cycles, the dirty range, accumulated time, datasheet timing and
// capacity.
struct Bytes {
    uint32_t address;
    std::string hex;
};

struct Frame {
    std::string tx;
    // One reply byte for each byte sent, so a checked reply is as long as tx and includes the FF
    // bytes clocked during the opcode and address.
    std::string rx;  // empty: not checked
};

// An aggregate, so that a case names only the fields it needs. Designated initializers must follow
// the order of declaration, so moving a field here breaks cases that use it.
struct FlashCase {
    std::string name;
    std::vector<Bytes> preset;  // written into the array before the frames
    std::vector<Frame> frames;
    std::vector<Bytes> expect;  // the array afterwards
    // The default suits finished operations, which clear WEL. Cases whose last frames are dropped
    // set it, because a dropped frame leaves WEL as it was.
    bool wel = false;           // WEL and BUSY afterwards
    bool busy = false;
    Faults faults{};
    uint32_t jedec = 0xEF4014;
    double clock_hz = 0;  // the host's SPI clock; 0: unknown
};

// These four constants must stay above kCases, which copies them: objects in one file are
// initialized from top to bottom.
const Frame kWriteEnable{"06", ""};
const Frame kStatusBusy{"05 00", "FF 03"};  // BUSY and WEL while an operation runs
const Frame kStatusIdle{"05 00", "FF 00"};
// WEL without BUSY: the preceding frames started no operation and did not use up the write enable.
const Frame kStatusWel{"05 00", "FF 02"};

// Programming only clears bits: F0 with 3C gives 30. Three bytes programmed from 0x1FE go to
// 0x1FE, 0x1FF and, wrapping inside the page, 0x100. An erase address is rounded down, so 20 00 1A
// BC erases 0x1000-0x1FFF, and the presets on both sides of each boundary show that the neighbours
// stay. A read fault at 0x200 exchanges the bytes of 0x200 and 0x201, turning 10 11 22 33 read
// from 0x1FF into 10 22 11 33.
const std::vector<FlashCase> kCases = {
    {.name = "JedecId", .frames = {{"9F 00 00 00 00", "FF EF 40 14 FF"}}},
    {.name = "JedecIdOfTheTwin", .frames = {{"9F 00 00 00", "FF 5E 60 14"}}, .jedec = 0x5E6014},
    {.name = "Read",
     .preset = {{0x012345, "11 22 33"}},
     .frames = {{"03 01 23 45 00 00 00", "FF FF FF FF 11 22 33"}}},
    {.name = "ReadWrapsAtTheArrayEnd",
     .preset = {{0x0FFFFE, "11 22"}, {0, "33"}},
     .frames = {{"03 0F FF FE 00 00 00", "FF FF FF FF 11 22 33"}}},
    {.name = "ReadIgnoresAddressBitsAboveTheArray",
     .preset = {{0x10, "5A"}},
     .frames = {{"03 F0 00 10 00", "FF FF FF FF 5A"}}},
    {.name = "FastReadClocksOneDummyByte",
     .preset = {{0x10, "AB CD"}},
     .frames = {{"0B 00 00 10 00 00 00", "FF FF FF FF FF AB CD"}}},
    {.name = "ReadAtItsFiftyMegahertz",
     .preset = {{0x10, "A5 3C"}},
     .frames = {{"03 00 00 10 00 00", "FF FF FF FF A5 3C"}},
     .clock_hz = 50e6},
    // A5 3C one bit late: the pull-up's 1, then 1010010 | 1 (A5's last bit), 0011110.
    {.name = "ReadAboveFiftyMegahertzComesABitLate",
     .preset = {{0x10, "A5 3C"}},
     .frames = {{"03 00 00 10 00 00", "FF FF FF FF D2 9E"}, {"03 00 00 10 00 00", "FF FF FF FF D2 9E"}},
     .clock_hz = 60e6},
    {.name = "FastReadAtSixtyMegahertz",
     .preset = {{0x10, "A5 3C"}},
     .frames = {{"0B 00 00 10 00 00 00", "FF FF FF FF FF A5 3C"}},
     .clock_hz = 60e6},
    {.name = "StatusRepeatsWhileClocked", .frames = {kWriteEnable, {"05 00 00 00", "FF 02 02 02"}}, .wel = true},
    {.name = "StatusRegister2", .frames = {{"35 00 00", "FF 00 00"}}},
    {.name = "WriteDisableClearsWel", .frames = {kWriteEnable, {"04", ""}, kStatusIdle}},
    {.name = "UnknownOpcodeIsNotDriven", .frames = {{"AB 00 00 00", "FF FF FF FF"}}},
    {.name = "ProgramWithoutWelIsIgnored",
     .frames = {{"02 00 01 00 00", "FF FF FF FF FF"}, kStatusIdle},
     .expect = {{0x100, "FF"}}},
    {.name = "ProgramAndsTheLatchIntoTheOldContent",
     .preset = {{0x100, "F0 FF"}},
     .frames = {kWriteEnable, {"02 00 01 00 3C 0F", ""}, {"05 00 00", "FF 03 03"}, kStatusIdle},
     .expect = {{0x100, "30 0F"}}},
    {.name = "ProgramWrapsInsideThePage",
     .frames = {kWriteEnable, {"02 00 01 FE 11 22 33", ""}, kStatusBusy, kStatusIdle},
     .expect = {{0x0FF, "FF"}, {0x100, "33 FF"}, {0x1FE, "11 22"}, {0x200, "FF"}}},
    {.name = "ProgramWithoutDataIsDropped", .frames = {kWriteEnable, {"02 00 01 00", ""}, kStatusWel}, .wel = true},
    {.name = "SectorEraseAlignsDown",
     .preset = {{0x0FFF, "00 00"}, {0x1FFF, "00 00"}},
     .frames = {kWriteEnable, {"20 00 1A BC", ""}, kStatusBusy, kStatusIdle},
     .expect = {{0x0FFF, "00 FF"}, {0x1FFF, "FF 00"}}},
    {.name = "Block32Erase",
     .preset = {{0x7FFF, "00 00"}, {0xFFFF, "00 00"}},
     .frames = {kWriteEnable, {"52 00 81 23", ""}, kStatusBusy, kStatusIdle},
     .expect = {{0x7FFF, "00 FF"}, {0xFFFF, "FF 00"}}},
    {.name = "Block64Erase",
     .preset = {{0xFFFF, "00 00"}, {0x1FFFF, "00 00"}},
     .frames = {kWriteEnable, {"D8 01 23 45", ""}, kStatusBusy, kStatusIdle},
     .expect = {{0xFFFF, "00 FF"}, {0x1FFFF, "FF 00"}}},
    {.name = "EraseFramesOfWrongLengthAreDropped",
     .preset = {{0x1000, "00"}, {0x10000, "00"}},
     .frames = {kWriteEnable, {"20 00 10 00 00", ""}, {"20 00 10", ""}, {"52 00 00 00 00", ""}, {"D8 01 00", ""},
                kStatusWel},
     .expect = {{0x1000, "00"}, {0x10000, "00"}},
     .wel = true},
    {.name = "ChipErase60",
     .preset = {{0, "00"}, {0xFFFFF, "00"}},
     .frames = {kWriteEnable, {"60", ""}, kStatusBusy, kStatusIdle},
     .expect = {{0, "FF"}, {0xFFFFF, "FF"}}},
    {.name = "ChipEraseC7",
     .preset = {{0, "00"}, {0xFFFFF, "00"}},
     .frames = {kWriteEnable, {"C7", ""}, kStatusBusy, kStatusIdle},
     .expect = {{0, "FF"}, {0xFFFFF, "FF"}}},
    {.name = "ChipEraseWithMoreThanTheOpcodeIsDropped",
     .preset = {{0, "00"}},
     .frames = {kWriteEnable, {"C7 00", ""}, {"60 00", ""}, kStatusWel},
     .expect = {{0, "00"}},
     .wel = true},
    {.name = "EraseWithoutWelIsIgnored",
     .preset = {{0, "00"}},
     .frames = {{"20 00 00 00", ""}, {"C7", ""}, kStatusIdle},
     .expect = {{0, "00"}}},
    {.name = "OnlyStatusAnswersWhileBusy",
     .preset = {{0, "00"}, {0x1000, "00"}},
     .frames = {kWriteEnable, {"20 00 00 00", ""}, {"9F 00 00 00", "FF FF FF FF"}, {"03 00 10 00 00", "FF FF FF FF FF"},
                {"04", ""}, {"20 00 10 00", ""}, {"35 00", "FF 00"}, {"05 00 00 00", "FF 03 03 03"}, kStatusIdle},
     .expect = {{0, "FF"}, {0x1000, "00"}}},
    {.name = "WeakBitKeepsBit0",
     .frames = {kWriteEnable, {"02 00 01 00 00 00", ""}, kStatusBusy, kStatusIdle},
     .expect = {{0x100, "01 00"}},
     .faults = {.weak_bit = 0x100}},
    {.name = "SwapReadSwapsTwoBytes",
     .preset = {{0x1FF, "10 11 22 33"}},
     .frames = {{"03 00 01 FF 00 00 00 00", "FF FF FF FF 10 22 11 33"}},
     .faults = {.swap_read = 0x200}},
    {.name = "StuckBusyNeverClears",
     .frames = {kWriteEnable, {"02 00 00 00 00", ""}, kStatusBusy, kStatusBusy, kStatusBusy},
     .expect = {{0, "FF"}},
     .wel = true,
     .busy = true,
     .faults = {.stuck_busy = true}},
};

// Without this, googletest would print a failing case's parameter as a dump of the struct's bytes.
void PrintTo(const FlashCase& c, std::ostream* out) { *out << c.name; }

class FlashFrames : public ::testing::TestWithParam<FlashCase> {};

}  // namespace

TEST_P(FlashFrames, HaveTheirEffect) {
    const FlashCase& c = GetParam();
    SpiFlash flash(c.jedec);
    // Faults and clock are set before the first frame because they change what frames do: a plain
    // read comes a bit late at 60 MHz.
    flash.set_faults(c.faults);
    flash.set_clock_hz(c.clock_hz);
    for (const Bytes& p : c.preset) {
        const auto data = hex_bytes(p.hex);
        // Copies straight into the array, so a preset needs no write enable and can hold any
        // value, whatever was there before.
        std::copy(data.begin(), data.end(), flash.memory().begin() + p.address);
    }
    for (size_t i = 0; i < c.frames.size(); ++i) {
        const auto rx = transact(flash, hex_bytes(c.frames[i].tx));
        if (!c.frames[i].rx.empty()) {
            EXPECT_EQ(rx, hex_bytes(c.frames[i].rx)) << "frame " << i << ": " << c.frames[i].tx;
        }
    }
    for (const Bytes& e : c.expect) {
        const auto want = hex_bytes(e.hex);
        // Copied into a vector of the expected length so that a mismatch prints the bytes of both
        // sides.
        const std::vector<uint8_t> got(flash.memory().begin() + e.address,
                                       flash.memory().begin() + e.address + static_cast<long>(want.size()));
        EXPECT_EQ(got, want) << "at " << std::hex << e.address;
    }
    // Asks the model directly, since one more 05 frame could itself end an operation that the case
    // expects to be running.
    EXPECT_EQ(flash.write_enabled(), c.wel);
    EXPECT_EQ(flash.busy(), c.busy);
}

// The case names become test names, so they must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(SpiFlash, FlashFrames, ::testing::ValuesIn(kCases),
                         [](const auto& row) { return row.param.name; });

TEST(SpiFlash, BytesClockedWithoutChipSelectDoNothing) {
    SpiFlash flash;
    // With no chip select the 06 is not taken as an opcode; the deselect that follows must not
    // carry it out either, and the ID read shows that no stray byte is left over.
    EXPECT_EQ(flash.exchange(0x06), 0xFF);
    flash.deselect();
    EXPECT_FALSE(flash.write_enabled());
    EXPECT_EQ(transact(flash, hex_bytes("9F 00 00 00")), hex_bytes("FF EF 40 14"));
}

TEST(SpiFlash, LiftingStuckBusyCompletesTheOperation) {
    SpiFlash flash;
    flash.set_faults({.stuck_busy = true});
    transact(flash, hex_bytes("06"));
    transact(flash, hex_bytes("02 00 00 10 5A"));
    // This status read would normally complete the program. With the fault it does not, so nothing
    // is dirty yet.
    EXPECT_EQ(transact(flash, hex_bytes("05 00")), hex_bytes("FF 03"));
    EXPECT_FALSE(flash.take_dirty());

    // Lifting the fault finishes the pending program at once, without another status read: the
    // byte lands, WEL drops and the array becomes dirty.
    flash.set_faults({});
    EXPECT_FALSE(flash.busy());
    EXPECT_FALSE(flash.write_enabled());
    EXPECT_EQ(flash.memory()[0x10], 0x5A);
    EXPECT_TRUE(flash.take_dirty());
}

TEST(SpiFlash, PowerCycleClearsWelAndCompletesTheOperation) {
    SpiFlash flash;
    flash.memory()[0x2000] = 0x00;
    transact(flash, hex_bytes("06"));
    transact(flash, hex_bytes("20 00 20 00"));
    ASSERT_TRUE(flash.busy());
    // The running erase is completed, not abandoned: the 00 poked at 0x2000 reads FF afterwards.
    flash.power_cycle();
    EXPECT_FALSE(flash.busy());
    EXPECT_EQ(flash.memory()[0x2000], 0xFF);

    // The second half covers a write enable with no operation behind it, which must not outlast
    // the power cycle.
    transact(flash, hex_bytes("06"));
    flash.power_cycle();
    EXPECT_FALSE(flash.write_enabled());
}

TEST(SpiFlash, DirtyRangeCoversWhatFinishedOperationsTouched) {
    SpiFlash flash;
    transact(flash, hex_bytes("06"));
    transact(flash, hex_bytes("02 00 01 FE 00 00 00"));
    EXPECT_FALSE(flash.take_dirty()) << "dirty before the program finished";
    transact(flash, hex_bytes("05 00"));
    // The program wrapped from 0x1FF to 0x100, so the range is the whole page, not three bytes
    // from 0x1FE.
    EXPECT_EQ(flash.dirty_range().offset, 0x100u);
    EXPECT_EQ(flash.dirty_range().length, 0x100u);

    transact(flash, hex_bytes("06"));
    transact(flash, hex_bytes("20 00 30 00"));
    transact(flash, hex_bytes("05 00"));
    EXPECT_EQ(flash.dirty_range().offset, 0x100u);
    // One range spans both operations: from the page at 0x100 to the end of the sector at 0x3FFF,
    // 0x3F00 bytes including the untouched gap between them.
    EXPECT_EQ(flash.dirty_range().length, 0x4000u - 0x100u);
    // Reading the range leaves it in place; take_dirty() returns true once and resets it to length
    // 0.
    EXPECT_TRUE(flash.take_dirty());
    EXPECT_FALSE(flash.take_dirty());
    EXPECT_EQ(flash.dirty_range().length, 0u);
}

TEST(SpiFlash, BusySecondsAddsTheNominalTimeOfEveryOperation) {
    SpiFlash flash;
    for (const char* frame : {"02 00 00 00 00", "20 00 00 00", "52 00 00 00", "D8 00 00 00", "C7"}) {
        transact(flash, hex_bytes("06"));
        transact(flash, hex_bytes(frame));
        // Finishes the operation before the next 06; other commands are ignored while the flash is
        // busy.
        transact(flash, hex_bytes("05 00"));
        ASSERT_FALSE(flash.busy()) << frame;
    }
    transact(flash, hex_bytes("20 00 00 00"));  // no WEL: no operation, no time
    // The sum is 2.3158 s of nominal time, added up although the default timing does not wait for
    // it. The tolerance allows for floating-point rounding.
    EXPECT_NEAR(flash.busy_seconds(), 0.0008 + 0.045 + 0.120 + 0.150 + 2.0, 1e-9);
}

TEST(SpiFlash, DatasheetTimingHoldsBusyForTheTypicalTime) {
    using namespace std::chrono;
    struct Case {
        const char* frame;
        milliseconds typical;
    };
    // The long erases leave room for two status reads well inside the busy time on a loaded machine.
    for (const Case& c : {Case{"52 00 00 00", milliseconds(120)}, Case{"D8 00 00 00", milliseconds(150)}}) {
        SpiFlash flash;
        flash.set_timing(Timing::datasheet);
        transact(flash, hex_bytes("06"));
        // The clock starts before the erase frame, so the elapsed time includes the entire busy
        // period.
        const auto started = steady_clock::now();
        transact(flash, hex_bytes(c.frame));
        EXPECT_EQ(transact(flash, hex_bytes("05 00")), hex_bytes("FF 03")) << c.frame;
        // With the default timing the first status read would have ended the erase; here only the
        // passing of time does.
        EXPECT_EQ(transact(flash, hex_bytes("05 00")), hex_bytes("FF 03")) << "one status read ended it early";
        // Bounds the polling loop, so that an erase that stays busy fails the checks below instead
        // of hanging the test.
        const auto deadline = started + seconds(5);
        while (flash.busy() && steady_clock::now() < deadline) std::this_thread::sleep_for(milliseconds(1));
        EXPECT_GE(steady_clock::now() - started, c.typical) << c.frame;
        EXPECT_EQ(transact(flash, hex_bytes("05 00")), hex_bytes("FF 00")) << c.frame;
    }
}

TEST(SpiFlash, CapacityFollowsTheIdsCapacityCode) {
    struct Case {
        uint32_t jedec;
        size_t size;
    };
    // The last ID byte is the power of two of the size: 0x14 is 20, so 1 MiB; 0x15 gives 2 MiB,
    // 0x18 16 MiB and 0x10 64 KiB. IDs of all zeros or all ones, as an absent chip would give,
    // fall back to 1 MiB.
    for (const Case& c : {Case{0xEF4014, 1u << 20}, Case{0x5E6014, 1u << 20}, Case{0xEF4015, 2u << 20},
                          Case{0xEF4018, 16u << 20}, Case{0xEF4010, 64u << 10}, Case{0x000000, 1u << 20},
                          Case{0xFFFFFF, 1u << 20}}) {
        EXPECT_EQ(SpiFlash::capacity_for(c.jedec), c.size) << std::hex << c.jedec;
    }
    SpiFlash flash;
    flash.memory()[0x1234] = 0x42;
    // Changing the ID resizes the array in place: the old content stays, and the added second MiB,
    // where 0x180000 lies, reads erased.
    flash.set_jedec(0xEF4015);
    ASSERT_EQ(flash.memory().size(), 2u << 20);
    EXPECT_EQ(flash.memory()[0x1234], 0x42);
    EXPECT_EQ(flash.memory()[0x180000], 0xFF);
    EXPECT_EQ(transact(flash, hex_bytes("9F 00 00 00")), hex_bytes("FF EF 40 15"));
}
