// The model's bus with usb_timing=frames, driven at the USB boundary itself: the frame timing
// that the adapter library's speed is measured against.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "UsbTestSupport.h"
#include "ch341_api.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using State = ch341usb::BulkTransfer::State;

constexpr uint8_t kOut = 0x02;
constexpr uint8_t kIn = 0x82;
constexpr size_t kPacket = 32;
// Pins: D0 low (the flash selected), D1 and D2 high; D0-D5 outputs.
const std::vector<uint8_t> kSelect{0xAB, 0x80 | 0x06, 0x40 | 0x3F, 0x20};

class FrameTiming : public FakeAdapterTest {
protected:
    void SetUp() override {
        FakeAdapterTest::SetUp();
        work->write_conf("usb_timing=frames\n");
        device = usbmodel::open_device();
        ASSERT_TRUE(device);
    }

    // Sends the chip select and `spi_packets` packets of 31 SPI bytes, waiting for the OUT
    // transfers only; the answers wait in the chip.
    void queue_spi(size_t spi_packets) {
        std::vector<uint8_t> bytes = kSelect;
        bytes.resize(kPacket, 0x00);
        for (size_t i = 0; i < spi_packets; ++i) {
            bytes.push_back(0xA8);
            bytes.resize(bytes.size() + 31, 0x00);
        }
        for (size_t at = 0; at < bytes.size(); at += 32 * kPacket) {
            const size_t n = std::min(bytes.size() - at, 32 * kPacket);
            out_buffers.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                     bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
            auto transfer = device->new_transfer();
            ASSERT_TRUE(device->submit(*transfer, kOut, out_buffers.back().data(), static_cast<int>(n)));
            wait(*transfer);
        }
    }

    // Handles events until `transfer` is no longer pending; its state.
    State wait(ch341usb::BulkTransfer& transfer) {
        const auto deadline = Clock::now() + 2s;
        while (transfer.state == State::pending && Clock::now() < deadline) device->handle_events(deadline);
        return transfer.state;
    }

    std::unique_ptr<ch341usb::UsbDevice> device;
    std::vector<std::vector<uint8_t>> out_buffers;
};

constexpr size_t kAnswers = 40;

TEST_F(FrameTiming, OneInTransferInFlightMovesAtMostOnePacketAFrame) {
    queue_spi(kAnswers);
    std::vector<uint8_t> buffer(kPacket);
    auto transfer = device->new_transfer();
    const auto start = Clock::now();
    for (size_t i = 0; i < kAnswers; ++i) {
        ASSERT_TRUE(device->submit(*transfer, kIn, buffer.data(), static_cast<int>(buffer.size())));
        ASSERT_EQ(wait(*transfer), State::completed) << "answer " << i;
        EXPECT_EQ(transfer->actual_length, 31) << "a short packet ends the transfer";
    }
    // Each resubmission waits for the next frame: 40 answers span at least 39 frame boundaries.
    EXPECT_GE(Clock::now() - start, 39ms);
}

TEST_F(FrameTiming, QueuedInTransfersMoveSeveralPacketsAFrame) {
    queue_spi(kAnswers);
    std::vector<std::vector<uint8_t>> buffers(kAnswers, std::vector<uint8_t>(kPacket));
    std::vector<std::unique_ptr<ch341usb::BulkTransfer>> transfers;
    const auto start = Clock::now();
    for (auto& buffer : buffers) {
        transfers.push_back(device->new_transfer());
        ASSERT_TRUE(device->submit(*transfers.back(), kIn, buffer.data(), static_cast<int>(buffer.size())));
    }
    for (auto& transfer : transfers) ASSERT_EQ(wait(*transfer), State::completed);
    // The chip's 40 x 31 bytes at 1.5 MHz take 6.6 ms; queued answers follow it within frames.
    EXPECT_LT(Clock::now() - start, 30ms);
}

TEST_F(FrameTiming, AnInTransferEndsAtTheFirstShortPacket) {
    queue_spi(2);
    std::vector<uint8_t> buffer(2 * kPacket);
    auto first = device->new_transfer();
    auto second = device->new_transfer();
    ASSERT_TRUE(device->submit(*first, kIn, buffer.data(), static_cast<int>(kPacket * 2)));
    ASSERT_TRUE(device->submit(*second, kIn, buffer.data() + kPacket, static_cast<int>(kPacket)));
    ASSERT_EQ(wait(*first), State::completed);
    ASSERT_EQ(wait(*second), State::completed);
    EXPECT_EQ(first->actual_length, 31);
    EXPECT_EQ(second->actual_length, 31);
}

TEST_F(FrameTiming, AFrameCarriesAboutElevenHundredBytesEachWay) {
    std::vector<uint8_t> bytes(40 * kPacket, 0x00);
    for (size_t at = 0; at < bytes.size(); at += kPacket) std::copy(kSelect.begin(), kSelect.end(), bytes.begin() + at);
    auto transfer = device->new_transfer();
    const auto start = Clock::now();
    ASSERT_TRUE(device->submit(*transfer, kOut, bytes.data(), static_cast<int>(bytes.size())));
    ASSERT_EQ(wait(*transfer), State::completed);
    EXPECT_GE(Clock::now() - start, 1ms) << "1,280 bytes need a second frame";
}

struct ReleaseRow {
    std::vector<uint8_t> pins;  // a pin stream after the select: release, held, select again
    long protocol_errors;
};

class ReleaseBetweenTransactions : public FrameTiming, public ::testing::WithParamInterface<ReleaseRow> {};

// The chip select released inside one pin stream must stay high 2.25 us, three instructions of
// 750 ns, before the stream selects the flash again.
TEST_P(ReleaseBetweenTransactions, ShorterThanTwoAndAQuarterMicrosecondsIsAProtocolError) {
    std::vector<uint8_t> bytes = kSelect;
    bytes.resize(kPacket, 0x00);
    bytes.insert(bytes.end(), GetParam().pins.begin(), GetParam().pins.end());
    auto transfer = device->new_transfer();
    ASSERT_TRUE(device->submit(*transfer, kOut, bytes.data(), static_cast<int>(bytes.size())));
    ASSERT_EQ(wait(*transfer), State::completed);
    EXPECT_EQ(usbmodel::stats().protocol_errors, GetParam().protocol_errors);
    const auto events = usbmodel::events();
    const auto selects = std::count(events.begin(), events.end(), usbmodel::Event{usbmodel::Event::Kind::select, 0});
    EXPECT_EQ(selects, 2) << "the flash saw the release and the select";
}

INSTANTIATE_TEST_SUITE_P(Holds, ReleaseBetweenTransactions,
                         ::testing::Values(ReleaseRow{{0xAB, 0x87, 0x86, 0x20}, 1},
                                           ReleaseRow{{0xAB, 0x87, 0x87, 0x86, 0x20}, 1},
                                           ReleaseRow{{0xAB, 0x87, 0x87, 0x87, 0x86, 0x20}, 0}),
                         [](const auto& row) { return "held" + std::to_string(row.param.pins.size() - 3); });

// Through the library: a 4 KiB read cannot end before the chip has clocked every byte.
TEST_F(FrameTiming, TheChipClocksEachSpiByteInEightCyclesOfOnePointFiveMegahertz) {
    ASSERT_GT(CH341OpenDevice(0), 0);
    ASSERT_EQ(CH341SetStream(0, 0x80), 1);
    std::vector<uint8_t> frame(4100, 0x00);
    frame[0] = 0x03;
    const auto start = Clock::now();
    ASSERT_EQ(CH341StreamSPI4(0, 0x80, static_cast<uint32_t>(frame.size()), frame.data()), 1);
    EXPECT_GE(Clock::now() - start, std::chrono::microseconds(4100 * 16 / 3));
}

}  // namespace
