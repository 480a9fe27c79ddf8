// How single transactions reach the chip: packets of at most 31 SPI bytes, each answered, the
// chip select held low for exactly the call, bit order, and the stream configuration.
#include <gtest/gtest.h>

#include <algorithm>

#include "HexBytes.h"
#include "UsbTestSupport.h"
#include "ch341_api.h"

namespace {

using usbmodel::Event;
using Kind = usbmodel::Event::Kind;

constexpr int kAllOutputsCs0Low = 0x3F06;
constexpr int kAllOutputsIdle = 0x3F07;

struct FramingRow {
    uint32_t length;
    int full_packets;  // of 31 bytes
    int last_packet;   // bytes in the short packet that ends the call, 0 when there is none
};

class Framing : public FakeAdapterTest, public ::testing::WithParamInterface<FramingRow> {
protected:
    Framing() { initial_flash = patterned_flash(); }
};

// A read from address 0 that is `length` bytes long: the flash answers the array from the
// fifth byte on, so every byte of the reply can be checked.
TEST_P(Framing, PacketsOfThirtyOneBytesAnsweredInPlaceUnderOneChipSelect) {
    const FramingRow row = GetParam();
    const auto& content = initial_flash;
    open_adapter();

    std::vector<uint8_t> frame(row.length, 0x00);
    frame[0] = 0x03;
    const auto reply = transact(frame);
    ASSERT_EQ(reply.size(), row.length);

    for (uint32_t i = 0; i < std::min<uint32_t>(row.length, 4); ++i) EXPECT_EQ(reply[i], 0xFF) << "byte " << i;
    for (uint32_t i = 4; i < row.length; ++i) ASSERT_EQ(reply[i], content[i - 4]) << "byte " << i;

    std::vector<Event> expected{{Kind::pins, kAllOutputsCs0Low}, {Kind::select, 0}};
    for (int i = 0; i < row.full_packets; ++i) expected.push_back({Kind::spi, 31});
    if (row.last_packet) expected.push_back({Kind::spi, row.last_packet});
    expected.push_back({Kind::pins, kAllOutputsIdle});
    expected.push_back({Kind::deselect, 0});
    EXPECT_EQ(usbmodel::events(), expected);

    const auto stats = usbmodel::stats();
    EXPECT_EQ(stats.protocol_errors, 0);
    EXPECT_EQ(stats.in_transfers, row.full_packets + (row.last_packet ? 1 : 0));
    if (stats.in_transfers > 1) {
        EXPECT_GT(stats.max_in_flight, 1) << "answers are awaited one at a time";
    }
}

INSTANTIATE_TEST_SUITE_P(Lengths, Framing,
                         ::testing::Values(FramingRow{1, 0, 1}, FramingRow{31, 1, 0}, FramingRow{32, 1, 1},
                                           FramingRow{260, 8, 12}, FramingRow{4096, 132, 4}),
                         [](const ::testing::TestParamInfo<FramingRow>& row) {
                             return "bytes" + std::to_string(row.param.length);
                         });

struct ChipSelectRow {
    uint32_t chip_select;
    std::vector<Event> events;  // for a 4-byte JEDEC id read
    bool flash_answers;
};

class ChipSelect : public FakeAdapterTest, public ::testing::WithParamInterface<ChipSelectRow> {};

// Only D0 reaches the flash; D1 and D2 are driven low as asked but select nothing on this clip,
// and without bit 7 no pin moves at all.
TEST_P(ChipSelect, DrivesTheNamedPinLowForTheCallOnly) {
    const ChipSelectRow row = GetParam();
    open_adapter();
    const auto reply = transact({0x9F, 0, 0, 0}, row.chip_select);
    const std::vector<uint8_t> jedec{0xFF, 0xEF, 0x40, 0x14};
    const std::vector<uint8_t> nothing{0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(reply, row.flash_answers ? jedec : nothing);
    EXPECT_EQ(usbmodel::events(), row.events);
    EXPECT_EQ(usbmodel::stats().protocol_errors, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Pins, ChipSelect,
    ::testing::Values(
        ChipSelectRow{0x80,
                      {{Kind::pins, 0x3F06}, {Kind::select, 0}, {Kind::spi, 4}, {Kind::pins, 0x3F07}, {Kind::deselect, 0}},
                      true},
        ChipSelectRow{0x81, {{Kind::pins, 0x3F05}, {Kind::spi, 4}, {Kind::pins, 0x3F07}}, false},
        ChipSelectRow{0x82, {{Kind::pins, 0x3F03}, {Kind::spi, 4}, {Kind::pins, 0x3F07}}, false},
        ChipSelectRow{0x00, {{Kind::spi, 4}}, false}),
    [](const ::testing::TestParamInfo<ChipSelectRow>& row) { return "cs" + std::to_string(row.param.chip_select); });

// A batch: the select falls before each transaction and rises after it. Between two of them one
// pin stream releases it and selects it again, held released long enough (the model counts a
// shorter release as a protocol error); each SPI packet is answered once.
TEST_F(FakeAdapterTest, ABatchSelectsTheFlashForEachTransaction) {
    open_adapter();
    std::vector<uint8_t> bytes = hex_bytes("9F 00 00 00 05 00 06");
    const uint32_t lengths[] = {4, 2, 1};
    ASSERT_EQ(NimbrelStreamBatch(0, 0x80, 3, lengths, bytes.data()), 1);
    EXPECT_EQ(bytes, hex_bytes("FF EF 40 14 FF 00 FF"));
    EXPECT_EQ(usbmodel::events(), (std::vector<Event>{{Kind::pins, kAllOutputsCs0Low},
                                                      {Kind::select, 0},
                                                      {Kind::spi, 4},
                                                      {Kind::pins, kAllOutputsCs0Low},
                                                      {Kind::deselect, 0},
                                                      {Kind::select, 0},
                                                      {Kind::spi, 2},
                                                      {Kind::pins, kAllOutputsCs0Low},
                                                      {Kind::deselect, 0},
                                                      {Kind::select, 0},
                                                      {Kind::spi, 1},
                                                      {Kind::pins, kAllOutputsIdle},
                                                      {Kind::deselect, 0}}));
    const auto stats = usbmodel::stats();
    EXPECT_EQ(stats.protocol_errors, 0);
    EXPECT_EQ(stats.in_transfers, 3);
    EXPECT_EQ(transact({0x05, 0x00}), hex_bytes("FF 02")) << "the last transaction's write enable";
}

TEST_F(FakeAdapterTest, AChipSelectThatNamesNoPinFailsWithoutTouchingTheBus) {
    open_adapter();
    std::vector<uint8_t> bytes{0x9F, 0, 0, 0};
    EXPECT_EQ(CH341StreamSPI4(0, 0x83, 4, bytes.data()), 0);
    EXPECT_EQ(bytes, (std::vector<uint8_t>{0x9F, 0, 0, 0}));
    EXPECT_TRUE(usbmodel::events().empty());
    EXPECT_NE(CH341GetVerIC(0), 0u) << "a refused argument is no lost adapter";
}

struct BitOrderRow {
    uint32_t mode;
    std::vector<uint8_t> sent;
    std::vector<uint8_t> received;
};

class BitOrder : public FakeAdapterTest, public ::testing::WithParamInterface<BitOrderRow> {};

// The flash reads 9F most significant bit first. With bit 7 the host's bytes arrive as
// written; without it they go out least significant bit first, so the host must send 9F
// mirrored (F9) and gets the id EF 40 14 back mirrored (F7 02 28).
TEST_P(BitOrder, FollowsBitSevenOfTheStreamMode) {
    const BitOrderRow row = GetParam();
    ASSERT_GT(CH341OpenDevice(0), 0);
    ASSERT_EQ(CH341SetStream(0, row.mode), 1);
    EXPECT_EQ(transact(row.sent), row.received);
}

INSTANTIATE_TEST_SUITE_P(Modes, BitOrder,
                         ::testing::Values(BitOrderRow{0x80, {0x9F, 0, 0, 0}, {0xFF, 0xEF, 0x40, 0x14}},
                                           BitOrderRow{0x81, {0x9F, 0, 0, 0}, {0xFF, 0xEF, 0x40, 0x14}},
                                           BitOrderRow{0x00, {0xF9, 0, 0, 0}, {0xFF, 0xF7, 0x02, 0x28}}),
                         [](const ::testing::TestParamInfo<BitOrderRow>& row) {
                             return "mode" + std::to_string(row.param.mode);
                         });

std::vector<int> configs(const std::vector<Event>& events) {
    std::vector<int> values;
    for (const auto& e : events)
        if (e.kind == Kind::config) values.push_back(e.value);
    return values;
}

// Opening sends the configuration once; after that only a change of bit 2 (dual I/O) costs a
// packet, and the program's 0x81 / 0x80 pair around every transfer costs nothing.
TEST_F(FakeAdapterTest, StreamConfigurationGoesOutOnOpeningAndWhenBitTwoChanges) {
    ASSERT_EQ(CH341SetStream(0, 0x81), 0) << "nothing is open yet";
    ASSERT_GT(CH341OpenDevice(0), 0);
    EXPECT_EQ(configs(usbmodel::events()), std::vector<int>{0x61});
    const auto pins = usbmodel::events().front();
    EXPECT_EQ(pins, (Event{Kind::pins, 0x3F07})) << "opening sets chip selects high, clock low, D0-D5 outputs";

    usbmodel::clear_records();
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(CH341SetStream(0, 0x81), 1);
        ASSERT_EQ(CH341SetStream(0, 0x80), 1);
    }
    EXPECT_EQ(usbmodel::stats().out_transfers, 0);

    const std::vector<std::pair<uint32_t, std::vector<int>>> steps{
        {0x84, {0x64}}, {0x85, {}}, {0x86, {}}, {0x80, {0x60}}, {0x82, {}}, {0x07, {0x67}}};
    for (const auto& [mode, sent] : steps) {
        usbmodel::clear_records();
        ASSERT_EQ(CH341SetStream(0, mode), 1);
        EXPECT_EQ(configs(usbmodel::events()), sent) << "mode " << mode;
    }
}

}  // namespace
