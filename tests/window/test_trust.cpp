// What the window must never report as done, and never write: a target id the flash cannot hold,
// a model whose id is unknown, an adapter that another program holds.
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <optional>

#include "Readers.h"
#include "WindowFixture.h"
#include "ch341_wrapper.h"

namespace {

// WIDE's id word needs more than the one byte the flash keeps.
constexpr char kHeader[] =
    "/* define VTX ID start */\n#if defined ALPHA_RACE\n#define VTX_ID 0x21\n#elif defined WIDE\n#define VTX_ID 0x150\n"
    "#endif\n/* define VTX ID end */\n";
// gamma's archive names no model of the header: picking it gives no target id.
constexpr char kReleases[] = R"([{"tag_name": "v1", "assets": [{"browser_download_url": "https://x/v1/gamma.zip"}]}])";

std::vector<uint8_t> stored_flash() {
    std::vector<uint8_t> flash(1 << 20, 0x3C);
    flash[0x010000] = 0x50;
    return flash;
}

class Trust : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        store_catalogue(kHeader, kReleases);
        work->write_flash(stored_flash());
    }

    // Loads a local image for the picked model and presses "Update": the message and its reason.
    std::pair<std::string, std::string> update() {
        load_local(make_image(work->path() / "fw.bin", 300));
        press(gui->update_btn);
        const std::string text = wait_message().toStdString();
        return {text, message_reason().toStdString()};
    }
};

TEST_F(Trust, AnUpdateWithoutAOneByteTargetIdFailsAndTouchesNothing) {
    struct Row {
        const char* name;
        const char* release;  // nullptr: the header list
        const char* model;
        const char* fault;    // transfers the adapter fails, as the fault adapter takes them
        const char* reason;
    };
    const Row rows[] = {
        {"a header model whose id word is 0x150", nullptr, "wide", "", "target id 0x150 is more than one byte"},
        // Auto detect's read failed, so no id came; the archive picked after it names no model.
        {"an id that auto detect could not read", "v1", "gamma", "03010000/16/1", "no target id is known for gamma"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        use_fault_adapter(row.fault);
        open_window();
        wait_present();
        press(gui->auto_btn);
        ASSERT_TRUE(run_until([this] { return gui->ch341Command == 0; }));
        // The flash's id (0x50) is no model's, or could not be read: the box says so.
        EXPECT_EQ(wait_message().toStdString(), "Auto detect found no model");
        press_ok();
        if (row.release != nullptr) pick(gui->ver_combobox, row.release);
        pick(gui->target_combobox, row.model);
        const auto [text, reason] = update();
        EXPECT_EQ(text, "Update failed");
        EXPECT_NE(reason.find(row.reason), std::string::npos) << reason;
        EXPECT_EQ(work->flash(), stored_flash());
        TearDown();
        SetUp();
    }
}

// A flash whose block-protect bits cover the image area would ignore the erase and every page:
// the update says so before it sends any of them.
TEST_F(Trust, AProtectedFlashIsRefusedBeforeAnythingIsErased) {
    work->write_conf("trace=1\nprotect=1C\n");
    open_window();
    wait_present();
    pick(gui->target_combobox, "alpha_race");
    const auto [text, reason] = update();
    EXPECT_EQ(text, "Update failed");
    EXPECT_EQ(reason,
              "the flash is write-protected at 0x000000-0x0FFFFF (status registers 1C 00): nimbrel unprotect clears it");
    EXPECT_FALSE(restore_offered()) << "nothing was touched, yet a restore is offered";
    EXPECT_FALSE(std::filesystem::exists("Data/Backup")) << "a backup was read for a flash that takes no update";
    EXPECT_NE(work->log_text().find("update failed: " + reason), std::string::npos);
    EXPECT_EQ(work->flash(), stored_flash());
    for (const auto& line : work->trace()) EXPECT_EQ(line.find("tx=06"), std::string::npos) << line;
}

TEST_F(Trust, AnAdapterHeldByAnotherProgramStaysGreyUntilItIsFree) {
    // Another record on the same adapter, as another program would take it.
    std::optional<ch341_class> other(std::in_place);
    ASSERT_TRUE(other->hold_adapter()) << other->lock_error.get();
    open_window();
    ASSERT_TRUE(run_until([this] { return tip_text(gui->prog_state).startsWith(QStringLiteral("adapter in use by test_window (process ")); }))
        << tip_text(gui->prog_state).toStdString();
    run_polls(3);
    EXPECT_EQ(colour_of(gui->prog_state), kGrey);
    EXPECT_EQ(colour_of(gui->vtx_state), kGrey);
    EXPECT_EQ(work->flash(), stored_flash());
    other.reset();
    wait_present();
    EXPECT_EQ(colour_of(gui->prog_state), kGreen);
    EXPECT_EQ(tip_first_line(gui->prog_state).toStdString(), "adapter present (chip version 0x30)");
}

}  // namespace
