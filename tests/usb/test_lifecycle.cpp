// Opening, losing and finding the adapter again, and what the user is told on the way.
#include <gtest/gtest.h>

#include <string>

#include "UsbTestSupport.h"
#include "ch341_api.h"

namespace {

using usbmodel::Event;
using Kind = usbmodel::Event::Kind;

// The first byte is clocked in while the command 9F goes out, when the flash drives nothing yet;
// the id follows.
const std::vector<uint8_t> kJedecReply{0xFF, 0xEF, 0x40, 0x14};

// The search resumes one character past each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
size_t occurrences(const std::string& text, const std::string& word) {
    size_t n = 0;
    for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
    return n;
}

TEST_F(FakeAdapterTest, ADeviceLostMidTransferFailsAndIsOpenedAgainWhenItComesBack) {
    open_adapter();
    work->write_conf("unplug_after=3\n");
    std::vector<uint8_t> frame(260, 0x00);
    frame[0] = 0x03;
    // 260 bytes make eight packets of 31 and one of 12; the third uses up unplug_after, so the
    // call fails partway through.
    EXPECT_EQ(CH341StreamSPI4(0, 0x80, 260, frame.data()), 0);
    EXPECT_EQ(CH341GetVerIC(0), 0u);
    // Bit 2 is clear as it was at opening, so this mode would need no packet; the call must report
    // the loss all the same.
    EXPECT_EQ(CH341SetStream(0, 0x81), 0);
    EXPECT_EQ(CH341OpenDevice(0), -1) << "still unplugged";

    work->write_conf("");
    // Cleared before reopening, so the first event and the error count checked below belong to the
    // new device alone.
    usbmodel::clear_records();
    EXPECT_GT(CH341OpenDevice(0), 0);
    const auto events = usbmodel::events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), (Event{Kind::pins, 0x3F07})) << "the new device's pins are set up again";
    EXPECT_NE(CH341GetVerIC(0), 0u);
    EXPECT_EQ(CH341SetStream(0, 0x80), 1);
    EXPECT_EQ(transact({0x9F, 0, 0, 0}), kJedecReply);
    EXPECT_EQ(usbmodel::stats().protocol_errors, 0);
}

TEST_F(FakeAdapterTest, ADevicePulledBetweenCallsAnswersNoVersionAndNoTransfer) {
    open_adapter();
    EXPECT_NE(CH341GetVerIC(0), 0u);
    work->write_conf("adapter=0\n");
    std::vector<uint8_t> bytes{0x9F, 0, 0, 0};
    EXPECT_EQ(CH341StreamSPI4(0, 0x80, 4, bytes.data()), 0);
    EXPECT_EQ(bytes, (std::vector<uint8_t>{0x9F, 0, 0, 0})) << "nothing came back to put in the buffer";
    EXPECT_EQ(CH341GetVerIC(0), 0u);
    // Model::refresh() gives the returning adapter a new device number, and alive() refuses a
    // device opened under the old one.
    work->write_conf("");
    EXPECT_EQ(CH341GetVerIC(0), 0u) << "a replugged adapter is a new device that must be opened";
    EXPECT_GT(CH341OpenDevice(0), 0);
    EXPECT_NE(CH341GetVerIC(0), 0u);
}

TEST_F(FakeAdapterTest, OnlyDeviceIndexZeroExists) {
    std::vector<uint8_t> bytes{0x9F, 0, 0, 0};
    EXPECT_EQ(CH341OpenDevice(1), -1);
    ASSERT_GT(CH341OpenDevice(0), 0);
    EXPECT_EQ(CH341GetVerIC(1), 0u);
    EXPECT_EQ(CH341SetStream(1, 0x80), 0);
    EXPECT_EQ(CH341StreamSPI4(1, 0x80, 4, bytes.data()), 0);
    // Index 1 is tried both before and after the opening, so neither a refused open nor a refused
    // transfer may leave an event.
    EXPECT_EQ(usbmodel::events().size(), 2u) << "only the opening's pin set-up and configuration went out";
}

enum class Cause { no_access, serial_mode };

struct MessageRow {
    Cause cause;
    const char* must_name;
};

// Whatever is not no_access yields serial_mode=1, so a new cause needs its own branch here and in
// the test name generator below.
std::string conf(Cause cause) { return cause == Cause::no_access ? "access=0\n" : "serial_mode=1\n"; }

class Messages : public FakeAdapterTest, public ::testing::WithParamInterface<MessageRow> {};

// The program shows nothing about why an adapter stays absent; the library says it on standard
// error, once per run however often the program retries.
TEST_P(Messages, AreWrittenOncePerRunAndTheAdapterOpensOnceTheCauseIsGone) {
    const MessageRow row = GetParam();
    work->write_conf(conf(row.cause));
    ::testing::internal::CaptureStderr();
    for (int tick = 0; tick < 3; ++tick) EXPECT_EQ(CH341OpenDevice(0), -1);
    const std::string said = ::testing::internal::GetCapturedStderr();
    // Exactly one hit over three attempts rules out both silence and repetition.
    EXPECT_EQ(occurrences(said, row.must_name), 1u) << said;

    work->write_conf("");
    // This is still the same process, so the earlier refusals must not have been kept as a final
    // answer.
    EXPECT_GT(CH341OpenDevice(0), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Causes, Messages,
    ::testing::Values(MessageRow{Cause::no_access, "70-ch341a.rules"}, MessageRow{Cause::serial_mode, "1A86:5523"}),
    [](const ::testing::TestParamInfo<MessageRow>& row) {
        return std::string(row.param.cause == Cause::no_access ? "no_access" : "serial_mode");
    });

}  // namespace
