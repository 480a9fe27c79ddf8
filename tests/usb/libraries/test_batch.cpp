// NimbrelStreamBatch in each adapter library: a batch's transactions get what they get one by
// one, the flash sees each chip select edge, an unplug in the middle loses the adapter, and a clip
// too slow for the SPI clock garbles what crosses it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "HexBytes.h"
#include "Libraries.h"
#include "SimAdapter.h"
#include "test_update_support.h"

namespace {

using namespace std::chrono_literals;
using Transactions = std::vector<std::vector<uint8_t>>;

// A fast read (0B) from `address`, `length` bytes with its opcode, address and dummy byte: fast,
// since a CH347 starts at 60 MHz and plain read (03) is good to 50.
std::vector<uint8_t> fast_read(uint32_t address, size_t length) { return addressed_frame(0x0B, address, length); }
constexpr size_t kFastReadHeader = 5;

// The adapter of a fresh folder, opened, most significant bit first, its flash `flash`.
struct OpenAdapter {
    OpenAdapter(const Library& library, const std::vector<uint8_t>& flash, const std::string& conf = "")
        : folder(library) {
        folder.work.write_flash(flash);
        folder.work.write_conf(conf);
        EXPECT_TRUE(adapter.loaded());
    }
    bool open() const { return adapter.open() > 0 && adapter.set_stream(0x80) == 1; }

    LibraryFolder folder;
    SimAdapter adapter;
};

struct BatchCase {
    const char* name;
    uint32_t chip_select;
    uint32_t mode;
    Transactions transactions;
};

// 31 SPI bytes fill a CH341A packet and about 1,100 its frame; 507 fill a CH347 frame.
const BatchCase kCases[] = {
    {"one", 0x80, 0x80, {hex_bytes("9F 00 00 00")}},
    {"many", 0x80, 0x80,
     {hex_bytes("06"), hex_bytes("05 00"), hex_bytes("04"), hex_bytes("05 00 00"), hex_bytes("9F 00 00 00"),
      hex_bytes("35 00")}},
    {"straddling_packets_and_frames", 0x80, 0x80,
     {fast_read(0x000000, 31), fast_read(0x000100, 32), fast_read(0x000321, 62), fast_read(0x004000, 507),
      fast_read(0x005000, 508), fast_read(0x0FFF00, 1101), hex_bytes("05 00")}},
    // 9F and 05 mirrored: the bytes go out least significant bit first.
    {"least_significant_bit_first", 0x80, 0x00, {hex_bytes("F9 00 00 00"), hex_bytes("A0 00")}},
    {"chip_select_not_driven", 0x00, 0x80, {hex_bytes("9F 00 00 00"), hex_bytes("06"), hex_bytes("05 00")}},
    {"second_chip_select", 0x81, 0x80, {hex_bytes("9F 00 00 00"), fast_read(0, 40)}},
};

class Batch : public ::testing::TestWithParam<const Library*> {};

TEST_P(Batch, GetsWhatTheSameTransactionsGetOneByOne) {
    const auto flash = patterned(1 << 20);
    OpenAdapter a(*GetParam(), flash);
    ASSERT_TRUE(a.open());
    for (const BatchCase& c : kCases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(a.adapter.set_stream(c.mode), 1);
        Transactions one_by_one = c.transactions;
        for (auto& t : one_by_one) ASSERT_EQ(a.adapter.stream(t, c.chip_select), 1);
        Transactions batched = c.transactions;
        ASSERT_EQ(a.adapter.batch(batched, c.chip_select), 1);
        EXPECT_EQ(batched, one_by_one);
    }
    EXPECT_NE(a.adapter.version(), 0u);
}

// Write enable, page program, status: three chip select frames, so the program starts at the
// second one's rise and the status read after it sees the flash busy.
TEST_P(Batch, TheFlashSeesEachChipSelectEdge) {
    const std::vector<uint8_t> erased(1 << 20, 0xFF);
    OpenAdapter a(*GetParam(), erased, "timing=datasheet\n");
    ASSERT_TRUE(a.open());
    const auto data = patterned(256);
    std::vector<uint8_t> program = hex_bytes("02 01 23 00");
    program.insert(program.end(), data.begin(), data.end());
    Transactions batch{hex_bytes("06"), program, hex_bytes("05 00")};
    ASSERT_EQ(a.adapter.batch(batch), 1);
    EXPECT_EQ(batch[2], hex_bytes("FF 03")) << "BUSY and WEL as the page program runs";
    EXPECT_TRUE(eventually([&] { return a.adapter.command("05 00") == hex_bytes("FF 00"); }, 1000ms));
    auto read = fast_read(0x012300, kFastReadHeader + 256);
    ASSERT_EQ(a.adapter.stream(read), 1);
    EXPECT_EQ(std::vector<uint8_t>(read.begin() + kFastReadHeader, read.end()), data);
}

// unplug_after=2 runs out inside the batch whether it counts transactions (the simulated
// adapter), SPI packets (CH341A) or SPI frames (CH347).
TEST_P(Batch, CutByAnUnplugFailsAndTheAdapterIsLost) {
    OpenAdapter a(*GetParam(), patterned(1 << 20), "unplug_after=2\n");
    ASSERT_TRUE(a.open());
    Transactions batch{hex_bytes("06"), fast_read(0, 1000), hex_bytes("05 00")};
    EXPECT_EQ(a.adapter.batch(batch), 0);
    EXPECT_EQ(a.adapter.version(), 0u);
    EXPECT_EQ(a.adapter.open(), -1) << "still unplugged";
    a.folder.work.write_conf("");
    ASSERT_TRUE(a.open());
    EXPECT_EQ(a.adapter.command("9F 00 00 00"), hex_bytes("FF EF 40 14"));
}

// A transaction of no bytes has no chip select to give: refused before anything is sent, which
// loses no adapter; a batch of none has nothing to do.
TEST_P(Batch, ATransactionOfNoBytesIsRefusedWhole) {
    OpenAdapter a(*GetParam(), std::vector<uint8_t>(1 << 20, 0xFF));
    ASSERT_TRUE(a.open());
    Transactions with_empty{hex_bytes("06"), {}, hex_bytes("05 00")};
    EXPECT_EQ(a.adapter.batch(with_empty), 0);
    EXPECT_EQ(with_empty[2], hex_bytes("05 00"));
    Transactions none;
    EXPECT_EQ(a.adapter.batch(none), 1);
    EXPECT_NE(a.adapter.version(), 0u);
    EXPECT_EQ(a.adapter.command("05 00"), hex_bytes("FF 00")) << "the refused batch's write enable reached the flash";
}

INSTANTIATE_TEST_SUITE_P(Libraries, Batch, ::testing::Values(&kSim, &kCh341Usb, &kCh347Usb),
                         [](const auto& row) { return library_name(*row.param); });

struct ClipRow {
    const char* name;
    const Library* library;
    const char* conf;
    const char* settings;  // NimbrelConfigure's, before opening; null: none
    bool garbled;
};

// The CH341A and the simulated adapter run at 1.5 MHz, the CH347 at the clock it was given.
const ClipRow kClipRows[] = {
    {"sim_below_its_clock", &kSim, "clip_mhz=1\n", nullptr, true},
    {"sim_above_its_clock", &kSim, "clip_mhz=2\n", nullptr, false},
    {"ch341usb_below_its_clock", &kCh341Usb, "clip_mhz=1\n", nullptr, true},
    {"ch341usb_above_its_clock", &kCh341Usb, "clip_mhz=2\n", nullptr, false},
    {"ch347usb_at_60", &kCh347Usb, "clip_mhz=20\n", nullptr, true},
    {"ch347usb_at_15", &kCh347Usb, "clip_mhz=20\n", "spi_clock_hz=15000000\n", false},
};

void PrintTo(const ClipRow& row, std::ostream* out) { *out << row.name; }

class Clip : public ::testing::TestWithParam<ClipRow> {};

// Two reads of the same span disagree on a clip too slow for the clock, and a page programmed
// over it is not the page sent.
TEST_P(Clip, GarblesWhatCrossesItAboveItsClock) {
    const ClipRow& row = GetParam();
    const auto flash = patterned(1 << 20);
    OpenAdapter a(*row.library, flash, row.conf);
    if (row.settings != nullptr) {
        ASSERT_EQ(a.adapter.configure(row.settings), 1);
    }
    ASSERT_TRUE(a.open());
    auto first = fast_read(0, kFastReadHeader + 4096);
    auto second = first;
    ASSERT_EQ(a.adapter.stream(first), 1);
    ASSERT_EQ(a.adapter.stream(second), 1);
    const std::vector<uint8_t> data(first.begin() + kFastReadHeader, first.end());
    const std::vector<uint8_t> stored(flash.begin(), flash.begin() + 4096);
    EXPECT_EQ(first != second, row.garbled);
    EXPECT_EQ(data != stored, row.garbled);

    std::vector<uint8_t> zeros = hex_bytes("02 01 00 00");
    zeros.resize(4 + 256, 0x00);
    Transactions program{hex_bytes("06"), zeros, hex_bytes("05 00")};
    ASSERT_EQ(a.adapter.batch(program), 1);
    a.folder.work.write_conf("");
    ASSERT_TRUE(a.open());
    a.adapter.command("05 00");  // the status read that lets the program end
    auto page = fast_read(0x010000, kFastReadHeader + 256);
    ASSERT_EQ(a.adapter.stream(page), 1);
    EXPECT_EQ(std::vector<uint8_t>(page.begin() + kFastReadHeader, page.end()) != std::vector<uint8_t>(256, 0x00),
              row.garbled);
}

INSTANTIATE_TEST_SUITE_P(Libraries, Clip, ::testing::ValuesIn(kClipRows), [](const auto& row) { return row.param.name; });

}  // namespace
