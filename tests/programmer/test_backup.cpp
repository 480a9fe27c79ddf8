// The backup an update reads and stores before its first erase, on the simulated adapter.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "SimWorkdir.h"
#include "ch341_wrapper.h"
#include "flash.h"
#include "update.h"
#include "test_update_support.h"

namespace fs = std::filesystem;

namespace {

// The index of the first frame from `from` on whose bytes start with `prefix`; sent.size() when none.
size_t find_frame(const std::vector<Frame>& sent, const std::string& prefix, size_t from = 0) {
    const auto found = std::find_if(sent.begin() + static_cast<long>(from), sent.end(),
                                    [&](const Frame& f) { return f.tx.starts_with(prefix); });
    return static_cast<size_t>(found - sent.begin());
}

}  // namespace

// The protection is looked at before the backup and again right before the first erase; between
// the two, what the update erases is read twice in 4 KiB frames and stored as it was.
TEST(Backup, IsReadTwiceAndStoredBetweenTwoLooksAtTheProtection) {
    Rig rig(patterned(300));
    rig.dev->backup_before_update = true;
    flash_update(*rig.dev);
    ASSERT_EQ(rig.dev->success.load(), 1) << rig.dev->failure_reason.get();

    const auto sent = frames(rig.work);
    const size_t erase = find_frame(sent, "D8");
    ASSERT_LT(erase, sent.size());
    const std::vector<Frame> before_erase(sent.begin(), sent.begin() + static_cast<long>(erase));
    const std::vector<std::string>& look = kLookBeforeErase;
    ASSERT_GE(before_erase.size(), 2 * look.size() + 1);
    for (size_t i = 0; i < look.size(); ++i) EXPECT_EQ(before_erase[i].tx, look[i]) << "frame " << i;
    EXPECT_EQ(count_frames(before_erase, "03", 4096 + 4), 2 * kBackupSize / 4096);
    // The second look comes after the last backup frame, then the write enable of the erase.
    const size_t second = before_erase.size() - 1 - look.size();
    EXPECT_EQ(find_frame(before_erase, "9F", look.size()), second);
    for (size_t i = 0; i < look.size(); ++i) EXPECT_EQ(before_erase[second + i].tx, look[i]) << "frame " << second + i;
    EXPECT_EQ(before_erase.back().tx, "06");

    const fs::path backup = rig.dev->backup_file.get();
    ASSERT_FALSE(backup.empty());
    EXPECT_EQ(backup.parent_path(), fs::absolute("Data/Backup").lexically_normal());
    const auto flash = flash_before();
    EXPECT_TRUE(read_file(backup) == std::vector<uint8_t>(flash.begin(), flash.begin() + kBackupSize));
}

// Whatever stops the backup stops the update with nothing erased, and says how it ended.
TEST(Backup, WhatStopsItLeavesTheFlashUntouched) {
    struct Row {
        const char* name;
        std::string conf;
        bool stop;                   // the front end's stop request comes during the backup
        bool folder_is_a_file;       // ./Data/Backup cannot be made
        FlashOutcome outcome;
        const char* reason;
    };
    const Row rows[] = {
        // Pulled out in the middle of the second read.
        {"the adapter lost during the reads", "unplug_after=22\n", false, false, FlashOutcome::unreadable,
         "could not be read for a backup (read 2/2: the adapter failed at 0x"},
        {"a stop request", "", true, false, FlashOutcome::stopped, "stopped before the first erase"},
        {"no folder for it", "", false, true, FlashOutcome::no_backup, "no backup could be stored, so nothing was erased"},
        // The clip off: every byte reads FF, so its two reads agree and its status registers say
        // nothing is protected; only its id tells that no flash answers.
        {"the clip come off", "flash=0\n", false, false, FlashOutcome::unreadable,
         "no accepted flash answers (JEDEC id FFFFFF): the clip is off or loose, so nothing was erased"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Rig rig(patterned(300), 0x2A, row.conf);
        rig.dev->backup_before_update = true;
        if (row.folder_is_a_file) write_file("Data/Backup", {0x00});
        int asked = 0;
        if (row.stop) rig.dev->may_go_on = [&](bool) { return ++asked < 5; };
        flash_update(*rig.dev);
        EXPECT_EQ(rig.dev->success.load(), 0);
        EXPECT_EQ(rig.dev->outcome.load(), row.outcome);
        EXPECT_NE(rig.dev->failure_reason.get().find(row.reason), std::string::npos) << rig.dev->failure_reason.get();
        EXPECT_EQ(rig.dev->backup_file.get(), "");
        const auto sent = frames(rig.work);
        EXPECT_EQ(find_frame(sent, "06"), sent.size()) << "a write enable went out";
        EXPECT_EQ(rig.work.flash(), flash_before());
        fs::remove("Data/Backup");
    }
}
