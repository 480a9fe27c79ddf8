// The SPI NOR command set, frame by frame, as the simulated adapter saw it on the bus.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <numeric>
#include <vector>

#include "SimWorkdir.h"
#include "ch341_wrapper.h"
#include "flash.h"
#include "test_update_support.h"

namespace {

// Gives 0, 1, 2 and so on up to count - 1, so a byte that is lost or out of place shows in the
// frame.
std::vector<int> counting(int count) {
    std::vector<int> values(static_cast<size_t>(count));
    std::iota(values.begin(), values.end(), 0);
    return values;
}

// Status register 1 as received in byte 1 of each status frame.
std::vector<int> status_bytes(const std::vector<Frame>& sent) {
    std::vector<int> result;
    for (const auto& frame : sent) {
        EXPECT_EQ(frame.tx, "0500");
        // Byte 0 came in while the opcode 05 was going out and means nothing. at() throws if the
        // frame is too short to hold a status.
        result.push_back(hex_bytes(frame.rx).at(1));
    }
    return result;
}

using Command = std::function<int(ch341_class&)>;

// One command, the checksum before and after it, and the exact bytes it must send. The text in tx
// is hex, two digits for each byte.
struct CommandRow {
    const char* name;
    Command command;
    int write_crc_before;
    std::string tx;  // the one frame that goes out
    int write_crc_after;
};

std::vector<CommandRow> command_rows() {
    const std::vector<int> forty_four = counting(44);
    // 0 to 43 add up to 946. With 212 fill bytes of 255, which make 54060, the sum for the first
    // page row is 55006, still below the wrap at 65536.
    const int forty_four_sum = std::accumulate(forty_four.begin(), forty_four.end(), 0);
    // The inner lambda copies its values, since the commands run after this function has returned
    // and its locals are gone.
    const auto page = [](uint32_t address, int len, std::vector<int> data) {
        return [=](ch341_class& dev) { return flash_write_page(dev, address, len, data); };
    };
    // The checksum covers the data bytes as sent, not the opcode or the address: 05 at 0x010000
    // adds just 5. It includes the fill and leaves out elements past len. For the wrap, 65535 + 3
    // is 65538, which leaves 2.
    return {
        {"write enable", flash_write_enable, 0, "06", 0},
        {"write disable", flash_write_disable, 0, "04", 0},
        {"64 KiB block erase at 0", flash_erase_block64, 0, "D8000000", 0},
        {"sector erase at the target id", [](ch341_class& d) { return flash_earse_section(d, 0x010000); }, 0,
         "20010000", 0},
        {"sector erase sends all three address bytes",
         [](ch341_class& d) { return flash_earse_section(d, 0x012345); }, 0, "20012345", 0},
        {"status read", flash_read_status, 0, "0500", 0},
        {"short data filled up to len with FF", page(0x000100, 256, forty_four), 0,
         "02000100" + hex(std::span<const int>(forty_four)) + ff(212), (forty_four_sum + 212 * 0xFF) % 65536},
        {"one byte at the target id", page(0x010000, 1, {0x05}), 0, "0201000005", 5},
        {"element above 255 goes out and is summed as FF", page(0x010000, 1, {300}), 0, "02010000FF", 0xFF},
        {"negative element goes out and is summed as FF", page(0x010000, 1, {-1}), 0, "02010000FF", 0xFF},
        {"elements past len are not sent", page(0x010000, 1, {7, 8, 9}), 0, "0201000007", 7},
        {"no data at all is all fill", page(0x000200, 2, {}), 0, "02000200FFFF", 2 * 0xFF},
        {"sum wraps at 16 bits", page(0x010000, 1, {0x03}), 65535, "0201000003", 2},
        {"sum keeps what came before", page(0x010000, 1, {0x10}), 100, "0201000010", 116},
    };
}

// Tracing is switched on before the programmer is opened, and what opening it sent is cleared, so
// each test starts with an empty trace. dev is declared after work and is therefore destroyed
// before the folder.
class FlashCommands : public ::testing::Test {
protected:
    void SetUp() override {
        work.write_conf("trace=1\n");
        dev = open_programmer();
        work.clear_trace();
    }
    SimWorkdir work;
    std::unique_ptr<ch341_class> dev;
};

}  // namespace

TEST_F(FlashCommands, EachCommandIsOneFrameOfItsBytes) {
    for (const auto& row : command_rows()) {
        SCOPED_TRACE(row.name);
        work.clear_trace();
        // The checksum carries over from one command to the next, so each row sets its own
        // starting value.
        dev->write_crc = row.write_crc_before;
        EXPECT_EQ(row.command(*dev), 1);
        const auto sent = frames(work);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].tx, row.tx);
        EXPECT_EQ(dev->ilength, static_cast<int>(row.tx.size() / 2));
        EXPECT_EQ(dev->write_crc, row.write_crc_after);
    }
}

TEST_F(FlashCommands, EveryCommandReportsAFailedTransfer) {
    // The adapter goes away after the programmer was opened, so the commands get as far as a
    // transfer, which then fails.
    work.write_conf("adapter=0\n");
    for (const auto& row : command_rows()) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.command(*dev), 0);
    }
    EXPECT_EQ(flash_wait_busy(*dev), 0);
}

TEST_F(FlashCommands, StatusBitsOtherThanBusyDoNotMeanBusy) {
    // With the write enable latch set, status register 1 reads 0x02.
    ASSERT_EQ(flash_write_enable(*dev), 1);
    ASSERT_EQ(flash_read_status(*dev), 1);
    EXPECT_EQ(dev->flash_status_reg1, 0x02);
    work.clear_trace();
    EXPECT_EQ(flash_wait_busy(*dev), 1);
    EXPECT_EQ(status_bytes(frames(work)), std::vector<int>{0x02}) << "an idle flash costs one status read";
}

TEST_F(FlashCommands, WaitBusyPollsUntilTheFlashIsIdle) {
    struct Row {
        const char* conf;
        const char* name;
    };
    const Row rows[] = {
        {"trace=1\n", "busy for exactly one status read"},
        {"trace=1\ntiming=datasheet\n", "busy for the datasheet's 45 ms"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        work.write_conf(row.conf);
        // A NOR flash ignores an erase without the write enable latch, and it would then never be
        // busy here.
        ASSERT_EQ(flash_write_enable(*dev), 1);
        ASSERT_EQ(flash_earse_section(*dev, 0x020000), 1);
        work.clear_trace();
        EXPECT_EQ(flash_wait_busy(*dev), 1);
        const auto status = status_bytes(frames(work));
        // At least one busy status and the idle one that ends the poll. The loop below leaves out
        // that last one.
        ASSERT_GE(status.size(), 2u);
        for (size_t i = 0; i + 1 < status.size(); ++i) EXPECT_EQ(status[i] & 1, 1) << "read " << i;
        // The flash drops the write enable latch when the erase is done, so the status is 0x00
        // here and not 0x02.
        EXPECT_EQ(status.back(), 0x00) << "the poll ends at the first idle status, WEL cleared";
    }
}

TEST_F(FlashCommands, WaitBusyGivesUpOnAFlashThatStaysBusy) {
    dev->busy_limit_ms = 50;
    work.write_conf("trace=1\nstuck_busy=1\n");
    ASSERT_EQ(flash_write_enable(*dev), 1);
    ASSERT_EQ(flash_earse_section(*dev, 0x020000), 1);
    work.clear_trace();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(flash_wait_busy(*dev), 0);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(50));
    EXPECT_LT(waited, std::chrono::seconds(5));
    for (const int status : status_bytes(frames(work))) EXPECT_EQ(status & 1, 1);
}
