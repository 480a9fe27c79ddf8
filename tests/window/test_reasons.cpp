// What the window says beside its fixed texts: the indicators' states and a failure's reason as
// tool tips; and what two presses within one poll period do.
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QTextDocument>
#include <QTextDocumentFragment>

#include "Download.h"
#include "Fetch.h"
#include "Log.h"
#include "Readers.h"
#include "WindowFixture.h"
#include "ch341_wrapper.h"

namespace {

constexpr char kHeader[] = "/* define VTX ID start */\n#if defined ALPHA_RACE\n#define VTX_ID 0x21\n#endif\n/* define VTX ID end */\n";

struct TipCase {
    const char* name;
    bool library;
    const char* conf;
    const char* prog;
    const char* vtx;
};

void PrintTo(const TipCase& c, std::ostream* out) { *out << c.name; }

const TipCase kTips[] = {
    {"no_library", false, "", "no adapter library at ./dll/CH341DLL.DLL", "no adapter library at ./dll/CH341DLL.DLL"},
    {"adapter_unplugged", true, "adapter=0\n", "adapter not found", "adapter not found"},
    {"refused_flash", true, "jedec=C84014\n", "adapter present (chip version 0x30)", "flash id C84014 not accepted"},
    {"clip_off", true, "flash=0\n", "adapter present (chip version 0x30)", "flash id FFFFFF not accepted"},
    {"present", true, "", "adapter present (chip version 0x30)", "flash EF4014"},
};

class IndicatorTips : public WindowTest, public ::testing::WithParamInterface<TipCase> {
protected:
    IndicatorTips() { with_library = GetParam().library; }
};

TEST_P(IndicatorTips, SayWhyAnIndicatorIsGrey) {
    const TipCase& c = GetParam();
    if (c.library) work->write_conf(c.conf);
    open_window();
    ASSERT_TRUE(run_until([this, &c] { return gui->vtx_state->toolTip() == QLatin1String(c.vtx); }))
        << gui->vtx_state->toolTip().toStdString();
    EXPECT_EQ(gui->prog_state->toolTip().toStdString(), c.prog);
    // The fixed texts stay as they are.
    EXPECT_EQ(gui->prog_state->text(), QStringLiteral("PROG"));
    EXPECT_EQ(gui->vtx_state->text(), QStringLiteral("VTX"));
}

INSTANTIATE_TEST_SUITE_P(States, IndicatorTips, ::testing::ValuesIn(kTips),
                         [](const ::testing::TestParamInfo<TipCase>& row) { return std::string(row.param.name); });

TEST_F(WindowTest, IndicatorTipsFollowTheFlashWhenItChanges) {
    open_window();
    ASSERT_TRUE(run_until([this] { return gui->vtx_state->toolTip() == QLatin1String("flash EF4014"); }));
    work->write_conf("jedec=C84014\n");
    EXPECT_TRUE(run_until([this] { return gui->vtx_state->toolTip() == QLatin1String("flash id C84014 not accepted"); }))
        << gui->vtx_state->toolTip().toStdString();
}

// Two presses before the poll has disabled the buttons: the second does nothing, so one command
// is outstanding and one message box opens.
TEST_F(WindowTest, SecondPressWithinOnePollPeriodStartsNothing) {
    write_text("Data/Github/common", kHeader);
    InstallCatalogue(BuildCatalogue());
    SetDownloadEndpoints("https://127.0.0.1:1", "https://127.0.0.1:1", "");
    start_download_worker();
    open_window();
    wait_present();
    pick(gui->target_combobox, "alpha_race");
    load_local(make_image(work->path() / "fw.bin", 300));
    ASSERT_TRUE(run_until([this] { return gui->update_btn->isEnabled(); }));
    // No poll runs between the clicks: both buttons are still enabled.
    gui->refresh_btn->click();
    gui->update_btn->click();
    gui->auto_btn->click();
    EXPECT_EQ(gui->downloadCommand, kDownloadRefresh);
    EXPECT_EQ(gui->ch341Command, 0);
    EXPECT_EQ(ch341->command.load(), kCommandIdle);
    EXPECT_EQ(wait_message(), QStringLiteral("Refresh failed"));
    EXPECT_EQ(message_reason().toStdString().rfind("release list: Failed to connect to 127.0.0.1 port 1", 0), 0u)
        << message_reason().toStdString();
    run_polls(3);
    EXPECT_EQ(gui->master->findChildren<QDialog*>().size(), 1u) << "a second message box opened";
    press_ok();
    EXPECT_TRUE(gui->master->findChildren<QDialog*>().isEmpty());
    SetDownloadEndpoints("", "", "");
}

// Each box's "ok" closes that box, also when a later box is open above it.
TEST_F(WindowTest, OkClosesItsOwnBox) {
    open_window();
    gui->create_window(QStringLiteral("Refresh failed"));
    QPointer<QDialog> first = gui->window;
    gui->create_window(QStringLiteral("Update failed"));
    QPointer<QDialog> second = gui->window;
    first->findChild<QPushButton*>()->click();
    run_until([&first] { return first.isNull(); }, 2000);
    EXPECT_TRUE(first.isNull());
    ASSERT_FALSE(second.isNull());
    EXPECT_TRUE(second->isVisible());
}

// A reason may carry what a server sent. A tool tip that looks like HTML is drawn as rich text,
// so it must come through that as the very text it is.
TEST_F(WindowTest, ReasonShowsAsThePlainTextItIs) {
    open_window();
    const std::string reason = R"(archive: the release list gives "<img src=x><b>bold</b>  &amp; more" as its digest)";
    gui->create_window(QStringLiteral("Load firmware(online) failed"), reason);
    const QString tip = message_reason();
    const QString drawn = Qt::mightBeRichText(tip) ? QTextDocumentFragment::fromHtml(tip).toPlainText() : tip;
    EXPECT_EQ(drawn.toStdString(), reason) << tip.toStdString();
    press_ok();
}

// "ok" sits under the text with the text's margins: 10 px from the text, not at the bottom edge.
TEST_F(WindowTest, OkSitsUnderTheText) {
    open_window();
    gui->create_window(QStringLiteral("Load firmware(online) failed"));
    QDialog* box = gui->window;
    run_polls(1);
    const QLabel* label = box->findChild<QLabel*>();
    const QPushButton* ok = box->findChild<QPushButton*>();
    EXPECT_EQ(label->geometry().top(), 10);
    EXPECT_EQ(ok->geometry().top(), label->geometry().bottom() + 1 + 20);
    EXPECT_GT(box->height() - ok->geometry().bottom() - 1, 10) << "ok was pushed to the bottom edge";
}

// With no log folder to write, the program works as before and says so once on standard error.
TEST_F(WindowTest, WorksWithoutALogFolder) {
    std::filesystem::remove_all("Data/Log");
    write_text("Data/Log", "a file where the folder should be");
    log_open();
    EXPECT_TRUE(log_file().empty());
    write_text("Data/Github/common", kHeader);
    InstallCatalogue(BuildCatalogue());
    open_window();
    wait_present();
    pick(gui->target_combobox, "alpha_race");
    load_local(make_image(work->path() / "fw.bin", 700, 0x11));
    press(gui->update_btn);
    EXPECT_EQ(wait_message(), QStringLiteral("Update success"));
    EXPECT_EQ(work->flash()[0x2BB], 0x11);
    EXPECT_EQ(work->flash()[0x010000], 0x21);
}

}  // namespace
