// An update that did not end in success, said when the window first finds its adapter and a
// flash: "Last update unfinished", the record's words below it, and "Restore" beside "ok" for
// as long as that adapter and a flash answer.
#include <QLabel>
#include <QPushButton>
#include <filesystem>

#include "WindowFixture.h"
#include "ch341_wrapper.h"
#include "unfinished.h"
#include "update.h"

namespace fs = std::filesystem;

namespace {

constexpr char kUnfinished[] = "the last update on this adapter did not end in success: it started at ";

class Unfinished : public WindowTest {
protected:
    // What an update cut short after its first erase leaves: a bit that will not program fails
    // its read-back, run by the programmer code of this process before the window starts. The
    // flash as it was before.
    std::vector<uint8_t> leave_an_unfinished_update() {
        std::vector<uint8_t> before(1 << 20);
        for (size_t i = 0; i < before.size(); ++i) before[i] = static_cast<uint8_t>(i * 13 + 7);
        work->write_flash(before);
        // Image byte 0x21 is even: its bit 0 must be programmed.
        work->write_conf("weak_bit=21\n");
        make_image(work->path() / "fw.bin", 3000, 0x5A);
        ch341.emplace();
        ch341->dev_connect();
        ch341->fw_path.set("fw.bin");
        ch341->vtx_id = 0x21;
        flash_update(*ch341);
        EXPECT_EQ(ch341->outcome.load(), FlashOutcome::touched) << ch341->failure_reason.get();
        adapter = ch341->adapter_key.get();
        backup = ch341->backup_file.get();
        ch341.reset();
        work->write_conf("");
        EXPECT_TRUE(find_unfinished(adapter).has_value());
        return before;
    }

    // The clip taken off the flash until VTX is grey, and put back on.
    void reseat_clip() {
        work->write_conf("flash=0\n");
        ASSERT_TRUE(run_until([this] { return snapshot().vtx == kGrey; }));
        work->write_conf("");
        wait_present();
        run_polls(3);
    }

    std::string adapter;
    std::string backup;
};

TEST_F(Unfinished, IsSaidOnceWithItsBackupAndRestoredFromTheBox) {
    const auto before = leave_an_unfinished_update();
    open_window();
    EXPECT_EQ(wait_message().toStdString(), "Last update unfinished");
    const std::string reason = message_shown_reason().toStdString();
    EXPECT_EQ(reason.find(kUnfinished), 0u) << reason;
    EXPECT_NE(reason.find("the backup of the flash before it is " + backup + ": nimbrel restore " + backup +
                          " --adapter 0 puts it back"),
              std::string::npos)
        << reason;
    ASSERT_TRUE(restore_offered());
    ASSERT_TRUE(run_until([this] { return restore_button()->isEnabled(); }));

    press_restore();
    EXPECT_EQ(wait_message(30000).toStdString(), "Restore success");
    EXPECT_EQ(work->flash(), before);
    EXPECT_FALSE(find_unfinished(adapter).has_value()) << "the record outlived the restore";
    press_ok();

    // The clip off and on again: nothing is unfinished any more, and no box opens.
    reseat_clip();
    EXPECT_TRUE(gui->window.isNull()) << message().toStdString();
}

// The box's "Restore" follows the adapter and the flash like a failed update's: withdrawn for
// good once the clip came off, since it may sit on another board by then. The record stays, and
// is not said again while the window runs.
TEST_F(Unfinished, ItsRestoreIsWithdrawnOnceTheClipCameOff) {
    leave_an_unfinished_update();
    open_window();
    EXPECT_EQ(wait_message().toStdString(), "Last update unfinished");
    ASSERT_TRUE(restore_offered());
    work->write_conf("flash=0\n");
    ASSERT_TRUE(run_until([this] { return !restore_button()->isEnabled(); }));
    work->write_conf("");
    wait_present();
    run_polls(3);
    ASSERT_TRUE(restore_offered());
    EXPECT_FALSE(restore_button()->isEnabled());
    EXPECT_TRUE(find_unfinished(adapter).has_value());
    press_ok();
    reseat_clip();
    EXPECT_TRUE(gui->window.isNull()) << message().toStdString();
}

}  // namespace
