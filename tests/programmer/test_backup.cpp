// The backup an update reads and stores before its first erase, on the simulated adapter.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "Log.h"
#include "Sha256.h"
#include "SimWorkdir.h"
#include "backup.h"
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
// the two, what the update erases is read twice in 4 KiB frames, the flash's id before the reads
// and after every frame, and stored as it was with its record beside it.
TEST(Backup, IsReadTwiceWithTheIdAfterEveryFrameAndStoredBetweenTwoLooksAtTheProtection) {
    Rig rig(patterned(300));
    rig.dev->backup_before_update = true;
    flash_update(*rig.dev);
    ASSERT_EQ(rig.dev->success.load(), 1) << rig.dev->failure_reason.get();

    const auto sent = frames(rig.work);
    const size_t erase = find_frame(sent, "D8");
    ASSERT_LT(erase, sent.size());
    const std::vector<Frame> before_erase(sent.begin(), sent.begin() + static_cast<long>(erase));
    const std::vector<std::string>& look = kLookBeforeErase;
    const size_t frames_read = 2 * kBackupSize / 4096;
    // The look, the id, a frame and the id after it for each frame of both reads, the look again,
    // then the write enable of the erase.
    ASSERT_EQ(before_erase.size(), 2 * look.size() + 1 + 2 * frames_read + 1);
    for (size_t i = 0; i < look.size(); ++i) EXPECT_EQ(before_erase[i].tx, look[i]) << "frame " << i;
    EXPECT_EQ(before_erase[look.size()].tx, look[0]);
    for (size_t k = 0; k < frames_read; ++k) {
        const size_t at = look.size() + 1 + 2 * k;
        EXPECT_EQ(before_erase[at].tx.substr(0, 8), format_text("03%06zX", k % (kBackupSize / 4096) * 4096)) << "frame " << at;
        EXPECT_EQ(before_erase[at].tx.size(), 2u * (4096 + 4)) << "frame " << at;
        EXPECT_EQ(before_erase[at + 1].tx, look[0]) << "frame " << at + 1;
    }
    const size_t second = before_erase.size() - 1 - look.size();
    for (size_t i = 0; i < look.size(); ++i) EXPECT_EQ(before_erase[second + i].tx, look[i]) << "frame " << second + i;
    EXPECT_EQ(before_erase.back().tx, "06");

    const fs::path backup = rig.dev->backup_file.get();
    ASSERT_FALSE(backup.empty());
    EXPECT_EQ(backup.parent_path(), fs::absolute("Data/Backup").lexically_normal());
    const auto flash = flash_before();
    const std::vector<uint8_t> stored(flash.begin(), flash.begin() + kBackupSize);
    EXPECT_TRUE(read_file(backup) == stored);
    const std::string record = file_text(backup_record_path(backup));
    const std::string digest = Sha256::of(std::string_view(reinterpret_cast<const char*>(stored.data()), stored.size()));
    EXPECT_EQ(rig.dev->backup_sha256.get(), digest);
    for (const std::string& line : {"adapter=" + rig.dev->adapter_key.get() + "\n", std::string("index=0\n"),
                                    std::string("jedec=EF4014\n"), std::string("size=69632\n"), "sha256=" + digest + "\n"})
        EXPECT_NE(record.find(line), std::string::npos) << line << " is not in " << record;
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
        // Transactions 1 to 3 are the look, 4 the id, then each frame of the reads and the id
        // after it (5 and 6 for the first), 39 the second read's first frame: pulled out in its
        // middle, right after the frame at 0x006000 went through (a library that batches fails
        // that read's whole exchange, from 0x000000).
        {"the adapter lost during the reads", "unplug_after=51\n", false, false, FlashOutcome::unreadable,
         "could not be read for a backup (read 2/2: the adapter failed at 0x00"},
        // Loose through both reads, which then agree on FF everywhere, and seated again for the
        // look before the erase.
        {"the clip loose through the reads", "loose=5-72\n", false, false, FlashOutcome::unreadable,
         "(read 1/2: the flash did not answer throughout: after 0x000FFF its JEDEC id read FFFFFF, not EF4014"},
        // Loose only for the id between the two reads, which agree on the flash's bytes.
        {"the clip loose between the reads", "loose=38-38\n", false, false, FlashOutcome::unreadable,
         "(read 1/2: the flash did not answer throughout: after 0x010FFF its JEDEC id read FFFFFF"},
        {"a stop request", "", true, false, FlashOutcome::stopped, "stopped before the first erase"},
        {"no folder for it", "", false, true, FlashOutcome::no_backup, "no backup could be stored, so nothing was erased"},
        // The clip off: every byte reads FF, so its two reads agree and its status registers say
        // nothing is protected; only its id tells that no flash answers.
        {"the clip come off", "flash=0\n", false, false, FlashOutcome::unreadable,
         "no accepted flash answers (JEDEC id FFFFFF): the clip is off or loose, so nothing was erased"},
    };
    // Through a library that batches and through one that does not, each transaction counted alike.
    for (const bool batches : {true, false}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.name) + (batches ? ", in batches" : ", a transfer each"));
            Rig rig(patterned(300), 0x2A, row.conf);
            if (!batches) as_makers_library(*rig.dev);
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
}
