// The firmware update on the simulated adapter, checked through its trace and its flash file.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "SimWorkdir.h"
#include "ch341_wrapper.h"
#include "flash.h"
#include "update.h"
#include "test_update_support.h"

namespace {

// Two presence checks bring back an adapter that was cut off: the first notices the loss,
// the second opens it again.
void reconnect(ch341_class& dev) {
    dev.dev_connect();
    dev.dev_connect();
    ASSERT_EQ(dev.dev_connected.load(), 1);
}

// The worked example of a 300-byte image: every frame in order, with the progress value that
// stands while it goes out.
struct ExpectedFrame {
    std::string tx_prefix;
    size_t length;
    double percent;
};

std::vector<ExpectedFrame> worked_example_frames(const std::vector<uint8_t>& image) {
    const std::vector<uint8_t> page0(image.begin(), image.begin() + 256);
    const std::vector<uint8_t> page1(image.begin() + 256, image.end());
    const auto status = [](double percent) { return ExpectedFrame{"0500", 2, percent}; };
    return {
        // the flash asked for its id once more, the protection looked at in both status registers,
        // then the erase of the image block and of the target id's sector
        {"9F9F9F9F9F9F", 6, 0}, status(0), {"3500", 2, 0},
        {"06", 1, 0}, {"D8000000", 4, 0}, status(0), status(0), {"04", 1, 0},
        {"06", 1, 0}, {"20010000", 4, 0}, status(0), status(0), {"04", 1, 0},
        // target id
        {"06", 1, 0}, {"020100002A", 5, 0}, {"04", 1, 0}, status(0), status(0),
        // image pages
        {"06", 1, 1}, {"02000000" + hex(page0), 260, 1}, {"04", 1, 1}, status(1), status(1),
        {"06", 1, 26}, {"02000100" + hex(page1) + ff(212), 260, 26}, {"04", 1, 26}, status(26), status(26),
        // read-back, then the target id read back
        {"0300000000", 260, 51}, {"0300010000", 260, 76}, {"0301000000", 5, 76},
    };
}

void expect_frames(const std::vector<Frame>& sent, const std::vector<ExpectedFrame>& expected, size_t count) {
    ASSERT_EQ(sent.size(), count);
    for (size_t i = 0; i < count; ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        EXPECT_EQ(sent[i].tx.substr(0, expected[i].tx_prefix.size()), expected[i].tx_prefix);
        EXPECT_EQ(sent[i].tx.size(), 2 * expected[i].length);
        EXPECT_FALSE(sent[i].failed);
    }
}

}  // namespace

TEST(Update, WorkedExampleOf300Bytes) {
    const auto image = patterned(300);
    Rig rig(image);
    as_makers_library(*rig.dev);
    flash_update(*rig.dev);

    const auto expected = worked_example_frames(image);
    expect_frames(frames(rig.work), expected, expected.size());
    EXPECT_EQ(rig.dev->pageNum, 2);
    EXPECT_EQ(rig.dev->fw_full_size, 300);
    EXPECT_EQ(rig.dev->write_crc, (sum16(image) + 212 * 0xFF) % 65536);
    EXPECT_EQ(rig.dev->read_crc, rig.dev->write_crc);
    EXPECT_EQ(rig.dev->percent.load(), 76);
    EXPECT_EQ(rig.dev->success.load(), 1);
    EXPECT_EQ(rig.work.flash(), layout_after(image, 0x2A));
}

// The adapter pulled out during each transfer in turn, in the erase, the target step, the
// write phase and the read-back: the update stops at that transfer with success 0, sends
// nothing more, and leaves the progress value that stood at that transfer.
TEST(Update, AdapterLostAtAnyTransferStopsTheUpdate) {
    const auto image = patterned(300);
    Rig rig(image);
    as_makers_library(*rig.dev);
    const auto expected = worked_example_frames(image);
    for (size_t n = 1; n <= expected.size(); ++n) {
        SCOPED_TRACE("adapter lost during transfer " + std::to_string(n));
        rig.work.write_conf("trace=1\n");
        reconnect(*rig.dev);
        // The nth transfer still goes out; the adapter is gone before the call that ends it.
        rig.work.write_conf("trace=1\nunplug_after=" + std::to_string(n) + "\n");
        rig.work.clear_trace();
        flash_update(*rig.dev);
        EXPECT_EQ(rig.dev->success.load(), 0);
        EXPECT_EQ(rig.dev->percent.load(), expected[n - 1].percent);
        // After a failure past the id and the look at the protection, status register 1 is read
        // once more for the log; with the adapter gone that call fails too.
        const auto sent = frames(rig.work);
        const size_t logged = n <= 3 ? 0 : 1;
        ASSERT_EQ(sent.size(), n + logged);
        if (logged == 1) {
            EXPECT_EQ(sent[n].tx, "0500");
            EXPECT_TRUE(sent[n].failed);
        }
        expect_frames({sent.begin(), sent.begin() + static_cast<long>(n)}, expected, n);
    }
}

TEST(Update, ImageSizes) {
    struct Row {
        const char* name;
        std::vector<uint8_t> image;
        int pages;
        double last_percent;
        std::optional<int> known_crc;
    };
    const Row rows[] = {
        {"one byte", patterned(1), 1, 51, std::nullopt},
        {"one whole page, no fill", patterned(256), 1, 51, std::nullopt},
        {"one byte into a second page", patterned(257), 2, 76, std::nullopt},
        {"300 zero bytes", std::vector<uint8_t>(300, 0x00), 2, 76, 54060},
        {"the whole image area", patterned(65536), 256, 100.5, std::nullopt},
        {"the whole image area of FF", std::vector<uint8_t>(65536, 0xFF), 256, 100.5, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Rig rig(row.image);
        flash_update(*rig.dev);

        const auto fill = static_cast<int>(row.pages * 256 - row.image.size());
        const int crc = (sum16(row.image) + fill * 0xFF) % 65536;
        EXPECT_EQ(rig.dev->success.load(), 1);
        EXPECT_EQ(rig.dev->pageNum, row.pages);
        EXPECT_EQ(rig.dev->write_crc, crc);
        if (row.known_crc) {
            EXPECT_EQ(rig.dev->write_crc, *row.known_crc);
        }
        EXPECT_EQ(rig.dev->read_crc, crc);
        EXPECT_EQ(rig.dev->percent.load(), row.last_percent);
        const auto sent = frames(rig.work);
        EXPECT_EQ(count_frames(sent, "02", 260), row.pages);
        EXPECT_EQ(count_frames(sent, "03", 260), row.pages);
        if (row.pages == 256) {
            EXPECT_EQ(count_frames(sent, "0200FF00", 260), 1) << "the last page is at 0x00FF00";
        }
        EXPECT_EQ(rig.work.flash(), layout_after(row.image, 0x2A));
    }
}

TEST(Update, TargetIdIsWrittenAsOneByte) {
    struct Row {
        int vtx_id;
        uint8_t written;
    };
    const Row rows[] = {{0, 0x00}, {0x2A, 0x2A}, {255, 0xFF}};
    for (const auto& row : rows) {
        SCOPED_TRACE("vtx_id " + std::to_string(row.vtx_id));
        Rig rig(patterned(1), row.vtx_id);
        flash_update(*rig.dev);
        EXPECT_EQ(rig.dev->success.load(), 1);
        EXPECT_EQ(rig.work.flash(), layout_after(patterned(1), row.written));
    }
}

// The same update through a library that batches: each page a status read, write enable, the
// program, write disable and a status read as long as a page program takes at the adapter's
// 1.5 MHz (the simulated adapter's), the first page alone (its exchange is timed, for how many
// the next one carries), the second in an exchange of its own here; the read-back's pages in one.
TEST(Update, WorkedExampleOf300BytesInBatches) {
    const auto image = patterned(300);
    Rig rig(image);
    flash_update(*rig.dev);
    ASSERT_EQ(rig.dev->success.load(), 1) << rig.dev->failure_reason.get();
    const std::vector<uint8_t> page0(image.begin(), image.begin() + 256);
    const std::vector<uint8_t> page1(image.begin() + 256, image.end());
    // 0.8 ms and a tenth more at 1.5 MHz: 165 status bytes after the opcode. The long status read
    // shows BUSY to its end (the simulated flash's one status read of a program), so a single read
    // waits after each exchange; the next page's first status read is then idle.
    const size_t long_status = 166;
    struct Expected {
        std::string prefix;
        size_t length;
        bool batched;
    };
    const std::vector<Expected> expected = {
        {"0500", 2, true}, {"06", 1, true}, {"02000000" + hex(page0), 260, true}, {"04", 1, true}, {"05", long_status, true},
        {"0500", 2, false},
        {"0500", 2, true}, {"06", 1, true}, {"02000100" + hex(page1) + ff(212), 260, true}, {"04", 1, true},
        {"05", long_status, true},
        {"0500", 2, false},
        {"0300000000", 260, true}, {"0300010000", 260, true},
        {"0301000000", 5, false},
    };
    const auto sent = frames(rig.work);
    // The erase and the target id as page by page: 18 single transfers.
    const auto first_page = std::find_if(sent.begin(), sent.end(), [](const Frame& f) { return f.batched; });
    ASSERT_EQ(first_page - sent.begin(), 18);
    ASSERT_EQ(static_cast<size_t>(sent.end() - first_page), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("transaction " + std::to_string(i) + " of the pages");
        const Frame& f = first_page[static_cast<long>(i)];
        EXPECT_EQ(f.batched, expected[i].batched);
        EXPECT_EQ(f.tx.substr(0, expected[i].prefix.size()), expected[i].prefix);
        EXPECT_EQ(f.tx.size(), 2 * expected[i].length);
    }
    EXPECT_EQ(rig.dev->write_crc, (sum16(image) + 212 * 0xFF) % 65536);
    EXPECT_EQ(rig.dev->read_crc, rig.dev->write_crc);
    EXPECT_EQ(rig.dev->percent.load(), 76);
    EXPECT_EQ(rig.work.flash(), layout_after(image, 0x2A));
}

// A part slower than its datasheet's typical page program: the status read behind a page ends
// busy, so the next page's commands may have been dropped; that page goes again, and the flash
// ends as it should, each page programmed with its own bytes (twice over changes nothing).
TEST(Update, PagesBehindASlowOneGoAgain) {
    const auto image = patterned(4096);
    Rig rig(image, 0x2A, "timing=datasheet\nprogram_us=2500\n");
    flash_update(*rig.dev);
    ASSERT_EQ(rig.dev->success.load(), 1) << rig.dev->failure_reason.get();
    EXPECT_EQ(rig.work.flash(), layout_after(image, 0x2A));
    const auto sent = frames(rig.work);
    const int programs = count_frames(sent, "02", 260);
    EXPECT_GT(programs, 16) << "no page went again behind a slow one";
    EXPECT_EQ(rig.dev->write_crc, sum16(image)) << "a page sent again counted twice";
}
