// Writing a backup of the image area and the target id sector back, on the simulated adapter.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "SimWorkdir.h"
#include "ch341_wrapper.h"
#include "flash.h"
#include "restore.h"
#include "test_update_support.h"

namespace {

constexpr size_t kPage = 256;

// Erased but for three pages: the first, one in the middle of the image area, and the target id
// sector's first page (the id, then a byte that also belongs to that sector).
std::vector<uint8_t> sparse_backup() {
    std::vector<uint8_t> backup(kBackupSize, 0xFF);
    const auto data = patterned(kPage);
    std::copy(data.begin(), data.end(), backup.begin());
    std::copy(data.begin(), data.end(), backup.begin() + 0x8000);
    backup[kTargetIdAddress] = 0x21;
    backup[kTargetIdAddress + 0x80] = 0x5A;
    return backup;
}

std::vector<uint8_t> restored_on(std::vector<uint8_t> flash, const std::vector<uint8_t>& backup) {
    std::copy(backup.begin(), backup.end(), flash.begin());
    return flash;
}

}  // namespace

TEST(Restore, ErasesBothAreasProgramsOnlyPagesWithDataAndReadsAllBack) {
    SimWorkdir work;
    work.write_conf("trace=1\n");
    work.write_flash(flash_before());
    auto dev = open_programmer();
    work.clear_trace();
    const auto backup = sparse_backup();

    EXPECT_EQ(flash_restore(*dev, backup), 1);

    const auto sent = frames(work);
    ASSERT_GE(sent.size(), 8u);
    expect_look_then_erase(sent);
    EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [](const Frame& f) { return f.tx == "20010000"; }), 1);
    EXPECT_EQ(count_frames(sent, "02000000", kPage + 4), 1);
    EXPECT_EQ(count_frames(sent, "02008000", kPage + 4), 1);
    EXPECT_EQ(count_frames(sent, "02010000", kPage + 4), 1);
    EXPECT_EQ(count_frames(sent, "02", kPage + 4), 3) << "an all-0xFF page went out";
    EXPECT_EQ(count_frames(sent, "03", 4096 + 4), kBackupSize / 4096) << "the read-back covers every byte";
    // Everything past the target id sector stays as it was.
    EXPECT_EQ(work.flash(), restored_on(flash_before(), backup));
}

// The maker's library carries one transaction an exchange: each page with data is a program of
// its own, write enable before it, write disable and the busy wait after it.
TEST(Restore, OnTheMakersLibraryProgramsAPageAtATime) {
    SimWorkdir work;
    work.write_conf("trace=1\n");
    work.write_flash(flash_before());
    auto dev = open_programmer();
    as_makers_library(*dev);
    work.clear_trace();
    const auto backup = sparse_backup();

    EXPECT_EQ(flash_restore(*dev, backup), 1);

    const auto sent = frames(work);
    EXPECT_TRUE(std::none_of(sent.begin(), sent.end(), [](const Frame& f) { return f.batched; }));
    EXPECT_EQ(count_frames(sent, "02", kPage + 4), 3) << "an all-0xFF page went out";
    for (const char* header : {"02000000", "02008000", "02010000"}) {
        SCOPED_TRACE(header);
        const auto page = std::find_if(sent.begin(), sent.end(), [&](const Frame& f) { return f.tx.rfind(header, 0) == 0; });
        ASSERT_TRUE(page != sent.end() && page != sent.begin() && sent.end() - page > 2);
        EXPECT_EQ(page[-1].tx, "06");
        EXPECT_EQ(page->tx.size(), 2 * (kPage + 4));
        EXPECT_EQ(page[1].tx, "04");
        EXPECT_EQ(page[2].tx, "0500");
    }
    EXPECT_EQ(work.flash(), restored_on(flash_before(), backup));
}

TEST(Restore, FailsOnAWrongSizeAndOnEveryFault) {
    struct Row {
        const char* name;
        size_t size;
        std::string conf;
        bool sends;  // whether any flash command goes out
    };
    const Row rows[] = {
        {"one byte short", kBackupSize - 1, "", false},
        {"one byte over", kBackupSize + 1, "", false},
        // patterned() puts an even byte at 0x11: its bit 0 has to be programmed to 0.
        {"a bit that will not program", kBackupSize, "weak_bit=11\n", true},
        {"reads that swap two bytes", kBackupSize, "swap_read=10\n", true},
        {"the adapter gone during the programming", kBackupSize, "unplug_after=20\n", true},
        {"a flash that stays busy", kBackupSize, "stuck_busy=1\n", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SimWorkdir work;
        work.write_flash(flash_before());
        auto dev = open_programmer();
        dev->busy_limit_ms = 50;
        work.write_conf("trace=1\n" + row.conf);
        std::vector<uint8_t> backup = sparse_backup();
        backup.resize(row.size, 0xFF);
        EXPECT_EQ(flash_restore(*dev, backup), 0);
        EXPECT_EQ(frames(work).empty(), !row.sends);
    }
}
