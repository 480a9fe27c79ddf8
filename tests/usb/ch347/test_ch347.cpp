// libch347usb.so against its model CH347: the frames each call becomes, the SPI configuration
// and its clock, the chip selects, the CH347F's interface, the bus's high-speed timing, and a
// device lost and found again.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "UsbTestSupport.h"
#include "ch341_api.h"

namespace {

using namespace std::chrono_literals;
using usbmodel::Event;
using Kind = usbmodel::Event::Kind;
using Clock = std::chrono::steady_clock;

const std::vector<uint8_t> kJedecReply{0xFF, 0xEF, 0x40, 0x14};

// A fast read (0B) from address 0, `length` bytes with its header: the data from the sixth byte
// on. Fast read, as the CH347 starts at 60 MHz and plain read (03) is good to 50 MHz.
std::vector<uint8_t> read_frame(uint32_t length) {
    std::vector<uint8_t> frame(length, 0x00);
    frame[0] = 0x0B;
    return frame;
}

std::string describe() {
    std::string text(256, '\0');
    text.resize(static_cast<size_t>(NimbrelDescribeDevice(0, text.data(), static_cast<uint32_t>(text.size()))));
    return text;
}

// The CH347's own cases, apart from the CH341A's of the same names.
class Ch347Adapter : public FakeAdapterTest {};

class Ch347Framing : public FakeAdapterTest, public ::testing::WithParamInterface<uint32_t> {
protected:
    Ch347Framing() { initial_flash = patterned_flash(); }
};

// A read from address 0: select, the bytes in frames of at most 507, each answered in place, release.
TEST_P(Ch347Framing, FramesOfAtMost507BytesAnsweredInPlaceUnderOneChipSelect) {
    const uint32_t length = GetParam();
    open_adapter();
    const auto reply = transact(read_frame(length));
    ASSERT_EQ(reply.size(), length);
    for (uint32_t i = 5; i < length; ++i) ASSERT_EQ(reply[i], initial_flash[i - 5]) << "byte " << i;

    std::vector<Event> expected{{Kind::select, 0}};
    for (uint32_t left = length; left > 0; left -= std::min(left, 507u)) expected.push_back({Kind::spi, int(std::min(left, 507u))});
    expected.push_back({Kind::deselect, 0});
    EXPECT_EQ(usbmodel::events(), expected);
    const auto stats = usbmodel::stats();
    EXPECT_EQ(stats.protocol_errors, 0);
    EXPECT_EQ(stats.in_transfers, static_cast<long>(expected.size() - 2));
    if (stats.in_transfers > 1) {
        EXPECT_GT(stats.max_in_flight, 1) << "answers are awaited one at a time";
    }
}

INSTANTIATE_TEST_SUITE_P(Lengths, Ch347Framing, ::testing::Values(1u, 507u, 508u, 4100u),
                         [](const auto& row) { return "bytes" + std::to_string(row.param); });

struct ClockRow {
    const char* name;
    const char* settings;  // for NimbrelConfigure before opening; null: none
    int divisor;           // the configuration's byte 12 is divisor << 3
    const char* described;
};

class Ch347Clock : public FakeAdapterTest, public ::testing::WithParamInterface<ClockRow> {};

// Opening sends one configuration, at 60 MHz unless NimbrelConfigure chose a clock for the
// index: the fastest of 60 MHz / 2^n at or below the one asked for, the slowest below them all.
TEST_P(Ch347Clock, OpeningConfiguresTheClockChosenBefore) {
    const ClockRow row = GetParam();
    if (row.settings != nullptr) {
        ASSERT_EQ(NimbrelConfigure(0, row.settings), 1);
    }
    EXPECT_NE(describe().find(std::string("\nspi_clock_hz=") + row.described + "\n"), std::string::npos) << describe();
    ASSERT_GT(CH341OpenDevice(0), 0);
    EXPECT_EQ(usbmodel::events(), (std::vector<Event>{{Kind::config, row.divisor << 3}}));
    EXPECT_EQ(usbmodel::stats().protocol_errors, 0);
    ASSERT_EQ(CH341SetStream(0, 0x80), 1);
    EXPECT_EQ(transact({0x9F, 0, 0, 0}), kJedecReply);
}

INSTANTIATE_TEST_SUITE_P(
    Clocks, Ch347Clock,
    ::testing::Values(ClockRow{"unset", nullptr, 0, "60000000"}, ClockRow{"sixty", "spi_clock_hz=60000000\n", 0, "60000000"},
                      ClockRow{"above_sixty", "spi_clock_hz=100000000\n", 0, "60000000"},
                      ClockRow{"just_below_sixty", "spi_clock_hz=59999999\n", 1, "30000000"},
                      ClockRow{"seven_and_a_half", "spi_clock_hz=7500000\n", 3, "7500000"},
                      ClockRow{"between_two", "spi_clock_hz=1000000\n", 6, "937500"},
                      ClockRow{"slowest", "spi_clock_hz=468750\n", 7, "468750"},
                      ClockRow{"below_the_slowest", "spi_clock_hz=1\n", 7, "468750"},
                      ClockRow{"the_last_line_counts", "spi_clock_hz=15000000\nspi_clock_hz=30000000", 1, "30000000"}),
    [](const auto& row) { return std::string(row.param.name); });

// On an open session the configuration goes out at once, and the next session keeps the clock.
TEST_F(Ch347Adapter, AClockChosenWhileOpenIsSentAtOnceAndKept) {
    open_adapter();
    ASSERT_EQ(NimbrelConfigure(0, "spi_clock_hz=15000000\n"), 1);
    EXPECT_EQ(usbmodel::events(), (std::vector<Event>{{Kind::config, 2 << 3}}));
    EXPECT_NE(describe().find("\nspi_clock_hz=15000000\n"), std::string::npos) << describe();
    usbmodel::clear_records();
    ASSERT_EQ(NimbrelConfigure(0, "spi_clock_hz=20000000\n"), 1);
    EXPECT_TRUE(usbmodel::events().empty()) << "the clock it runs at already";
    EXPECT_EQ(transact({0x9F, 0, 0, 0}), kJedecReply);

    work->write_conf("adapter=0\n");
    EXPECT_EQ(CH341GetVerIC(0), 0u);
    work->write_conf("");
    usbmodel::clear_records();
    ASSERT_GT(CH341OpenDevice(0), 0);
    EXPECT_EQ(usbmodel::events(), (std::vector<Event>{{Kind::config, 2 << 3}}));
}

// What a serial programmer's library takes, or no clock at all: refused, and nothing changes.
TEST_F(Ch347Adapter, SettingsOfAnotherKindAreRefusedWhole) {
    for (const char* settings : {"port=/dev/ttyACM0\n", "baud=115200\n", "spi_clock_hz=15000000\nport=COM5\n",
                                 "spi_clock_hz=fast\n", "spi_clock_hz=-1\n", "=15000000\n"}) {
        EXPECT_EQ(NimbrelConfigure(0, settings), 0) << settings;
    }
    EXPECT_EQ(NimbrelConfigure(0, nullptr), 0);
    EXPECT_EQ(NimbrelConfigure(kMostAdapters, "spi_clock_hz=15000000\n"), 0) << "no such index";
    EXPECT_EQ(NimbrelConfigure(0, ""), 1) << "nothing to take";
    ASSERT_GT(CH341OpenDevice(0), 0);
    EXPECT_EQ(usbmodel::events(), (std::vector<Event>{{Kind::config, 0}}));
}

// A batch: a chip select frame before each transaction and one after it.
TEST_F(Ch347Adapter, ABatchSelectsTheFlashForEachTransaction) {
    open_adapter();
    std::vector<uint8_t> bytes{0x9F, 0, 0, 0, 0x05, 0, 0x06};
    const uint32_t lengths[] = {4, 2, 1};
    ASSERT_EQ(NimbrelStreamBatch(0, 0x80, 3, lengths, bytes.data()), 1);
    EXPECT_EQ(bytes, (std::vector<uint8_t>{0xFF, 0xEF, 0x40, 0x14, 0xFF, 0x00, 0xFF}));
    EXPECT_EQ(usbmodel::events(),
              (std::vector<Event>{{Kind::select, 0}, {Kind::spi, 4}, {Kind::deselect, 0}, {Kind::select, 0}, {Kind::spi, 2},
                                  {Kind::deselect, 0}, {Kind::select, 0}, {Kind::spi, 1}, {Kind::deselect, 0}}));
    const auto stats = usbmodel::stats();
    EXPECT_EQ(stats.protocol_errors, 0);
    EXPECT_EQ(stats.in_transfers, 3);
    EXPECT_EQ(transact({0x05, 0x00}), (std::vector<uint8_t>{0xFF, 0x02})) << "the last transaction's write enable";
}

// CS2 and no chip select at all reach nothing on this clip; there is no third select line.
TEST_F(Ch347Adapter, OnlyChipSelectOneReachesTheFlash) {
    open_adapter();
    EXPECT_EQ(transact({0x9F, 0, 0, 0}, 0x81), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(transact({0x9F, 0, 0, 0}, 0x00), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(usbmodel::events(), (std::vector<Event>{{Kind::spi, 4}, {Kind::spi, 4}}));
    usbmodel::clear_records();
    EXPECT_TRUE(transact({0x9F, 0, 0, 0}, 0x82).empty());
    EXPECT_TRUE(usbmodel::events().empty());
    EXPECT_EQ(transact({0x9F, 0, 0, 0}), kJedecReply) << "a refused chip select is no lost adapter";
}

TEST_F(Ch347Adapter, TheCh347fOpensOnItsInterfaceFour) {
    work->write_conf("ch347=F\n");
    open_adapter();
    EXPECT_EQ(CH341GetVerIC(0), kChipVersionCh347);
    EXPECT_EQ(transact({0x9F, 0, 0, 0}), kJedecReply);
}

struct TimingRow {
    const char* name;
    uint64_t clock_hz;
    std::chrono::microseconds at_least;  // 4100 bytes at that clock
};

class Ch347Timing : public FakeAdapterTest, public ::testing::WithParamInterface<TimingRow> {};

// With the bus's timing a 4 KiB read takes at least its bytes' time at the configured clock.
TEST_P(Ch347Timing, ABytesTimeFollowsTheConfiguredClock) {
    const TimingRow row = GetParam();
    ASSERT_EQ(NimbrelConfigure(0, ("spi_clock_hz=" + std::to_string(row.clock_hz) + "\n").c_str()), 1);
    work->write_conf("usb_timing=frames\n");
    open_adapter();
    auto frame = read_frame(4100);
    const auto start = Clock::now();
    ASSERT_EQ(CH341StreamSPI4(0, 0x80, 4100, frame.data()), 1);
    EXPECT_GE(Clock::now() - start, row.at_least);
}

INSTANTIATE_TEST_SUITE_P(Clocks, Ch347Timing,
                         ::testing::Values(TimingRow{"fifteen", 15'000'000, 2186us}, TimingRow{"slowest", 468'750, 69973us}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(Ch347Adapter, ADeviceLostMidTransferFailsAndIsOpenedAgainWhenItComesBack) {
    open_adapter();
    work->write_conf("unplug_after=3\n");
    auto frame = read_frame(4100);
    EXPECT_EQ(CH341StreamSPI4(0, 0x80, 4100, frame.data()), 0);
    EXPECT_EQ(CH341GetVerIC(0), 0u);
    EXPECT_EQ(CH341OpenDevice(0), -1) << "still unplugged";
    work->write_conf("");
    ASSERT_GT(CH341OpenDevice(0), 0);
    EXPECT_EQ(CH341SetStream(0, 0x80), 1);
    EXPECT_EQ(transact({0x9F, 0, 0, 0}), kJedecReply);
    EXPECT_EQ(usbmodel::stats().protocol_errors, 0);
}

TEST_F(Ch347Adapter, AUserWithoutAccessIsToldOnceWhichRuleToInstall) {
    work->write_conf("access=0\n");
    ::testing::internal::CaptureStderr();
    for (int tick = 0; tick < 3; ++tick) EXPECT_EQ(CH341OpenDevice(0), -1);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("1A86:55DB"), std::string::npos) << said;
    EXPECT_EQ(said.find("70-ch341a.rules"), said.rfind("70-ch341a.rules")) << said;
    EXPECT_NE(said.find("70-ch341a.rules"), std::string::npos) << said;
    work->write_conf("");
    EXPECT_GT(CH341OpenDevice(0), 0);
}

}  // namespace
