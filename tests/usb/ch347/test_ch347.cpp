// libch347usb.so against its model CH347: the frames each call becomes, the SPI configuration
// and its clock, the chip selects, the CH347F's interface, the bus's high-speed timing, and a
// device lost and found again.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "UsbTestSupport.h"
#include "ch341_api.h"

namespace {

using namespace std::chrono_literals;
using usbmodel::Event;
using Kind = usbmodel::Event::Kind;
using Clock = std::chrono::steady_clock;

const std::vector<uint8_t> kJedecReply{0xFF, 0xEF, 0x40, 0x14};

std::vector<uint8_t> read_frame(uint32_t length) {
    std::vector<uint8_t> frame(length, 0x00);
    frame[0] = 0x03;
    return frame;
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
    for (uint32_t i = 4; i < length; ++i) ASSERT_EQ(reply[i], initial_flash[i - 4]) << "byte " << i;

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
    const char* mhz;  // CH347_SPI_MHZ, null: unset
    int divisor;      // the configuration's byte 12 is divisor << 3
};

class Ch347Clock : public FakeAdapterTest, public ::testing::WithParamInterface<ClockRow> {
protected:
    void TearDown() override { unsetenv("CH347_SPI_MHZ"); }
};

// Opening sends one configuration, with the clock CH347_SPI_MHZ names; one it does not know
// leaves the reliable 15 MHz.
TEST_P(Ch347Clock, OpeningConfiguresTheClockTheEnvironmentNames) {
    const ClockRow row = GetParam();
    if (row.mhz != nullptr) setenv("CH347_SPI_MHZ", row.mhz, 1);
    ASSERT_GT(CH341OpenDevice(0), 0);
    EXPECT_EQ(usbmodel::events(), (std::vector<Event>{{Kind::config, row.divisor << 3}}));
    EXPECT_EQ(usbmodel::stats().protocol_errors, 0);
    ASSERT_EQ(CH341SetStream(0, 0x80), 1);
    EXPECT_EQ(transact({0x9F, 0, 0, 0}), kJedecReply);
}

INSTANTIATE_TEST_SUITE_P(Clocks, Ch347Clock,
                         ::testing::Values(ClockRow{"unset", nullptr, 2}, ClockRow{"sixty", "60", 0},
                                           ClockRow{"seven_and_a_half", "7.5", 3}, ClockRow{"slowest", "0.46875", 7},
                                           ClockRow{"not_one_of_the_eight", "50", 2}, ClockRow{"not_a_number", "fast", 2}),
                         [](const auto& row) { return std::string(row.param.name); });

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
    const char* mhz;
    std::chrono::microseconds at_least;  // 4100 bytes at that clock
};

class Ch347Timing : public FakeAdapterTest, public ::testing::WithParamInterface<TimingRow> {
protected:
    void TearDown() override { unsetenv("CH347_SPI_MHZ"); }
};

// With the bus's timing a 4 KiB read takes at least its bytes' time at the configured clock.
TEST_P(Ch347Timing, ABytesTimeFollowsTheConfiguredClock) {
    const TimingRow row = GetParam();
    setenv("CH347_SPI_MHZ", row.mhz, 1);
    work->write_conf("usb_timing=frames\n");
    open_adapter();
    auto frame = read_frame(4100);
    const auto start = Clock::now();
    ASSERT_EQ(CH341StreamSPI4(0, 0x80, 4100, frame.data()), 1);
    EXPECT_GE(Clock::now() - start, row.at_least);
}

INSTANTIATE_TEST_SUITE_P(Clocks, Ch347Timing,
                         ::testing::Values(TimingRow{"fifteen", "15", 2186us}, TimingRow{"slowest", "0.46875", 69973us}),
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
