// What the window says beside its fixed texts: the indicators' states and a failure's reason as
// tool tips; and what two presses within one poll period do.
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QFontMetrics>
#include <QHelpEvent>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QToolTip>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <optional>

#include "Download.h"
#include "Fetch.h"
#include "Log.h"
#include "Readers.h"
#include "WindowFixture.h"
#include "ch341_wrapper.h"
#include "widgets.h"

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
    ASSERT_TRUE(run_until([this, &c] { return tip_first_line(gui->vtx_state) == QLatin1String(c.vtx); }))
        << tip_text(gui->vtx_state).toStdString();
    EXPECT_EQ(tip_first_line(gui->prog_state).toStdString(), c.prog);
    // The fixed texts stay as they are.
    EXPECT_EQ(gui->prog_state->text(), QStringLiteral("PROG"));
    EXPECT_EQ(gui->vtx_state->text(), QStringLiteral("VTX"));
}

// WCAG's relative luminance and contrast ratio; text needs 4.5:1 against its background.
double luminance(const QColor& colour) {
    const auto linear = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * linear(colour.redF()) + 0.7152 * linear(colour.greenF()) + 0.0722 * linear(colour.blueF());
}

double contrast(const QColor& a, const QColor& b) {
    const double first = luminance(a);
    const double second = luminance(b);
    return (std::max(first, second) + 0.05) / (std::min(first, second) + 0.05);
}

// The tool tip that hovering over `label` shows, as drawn inside its border: its most common
// colour (the background) and the one that stands out most from it (the text's).
struct TipColours {
    QString text;
    QColor background;
    QColor ink;
    QSize size;
};

std::optional<TipColours> hovered_tip(QLabel* label) {
    QHelpEvent hover(QEvent::ToolTip, QPoint(2, 2), label->mapToGlobal(QPoint(2, 2)));
    QApplication::sendEvent(label, &hover);
    const QWidgetList windows = QApplication::topLevelWidgets();
    const auto tip = std::find_if(windows.begin(), windows.end(), [](QWidget* window) {
        return window->objectName() == QLatin1String("qtooltip_label") && window->isVisible();
    });
    if (tip == windows.end()) return std::nullopt;
    const QImage image = (*tip)->grab().toImage();
    QToolTip::hideText();
    std::map<QRgb, int> counts;
    constexpr int kBorder = 2;
    for (int y = kBorder; y < image.height() - kBorder; ++y) {
        for (int x = kBorder; x < image.width() - kBorder; ++x) ++counts[image.pixel(x, y)];
    }
    const QColor background(std::max_element(counts.begin(), counts.end(), [](const auto& a, const auto& b) {
                                return a.second < b.second;
                            })->first);
    QColor ink = background;
    for (const auto& [pixel, count] : counts) {
        if (contrast(QColor(pixel), background) > contrast(ink, background)) ink = QColor(pixel);
    }
    return TipColours{static_cast<QLabel*>(*tip)->text(), background, ink, image.size()};
}

// The indicators' style sheet is theirs alone: their tips keep the tip's own colours, and their
// text stands out from the tip's background.
TEST_P(IndicatorTips, AreReadableInTheTipsOwnColours) {
    const TipCase& c = GetParam();
    if (c.library) work->write_conf(c.conf);
    open_window();
    ASSERT_TRUE(run_until([this, &c] { return tip_first_line(gui->vtx_state) == QLatin1String(c.vtx); }));
    for (QLabel* indicator : {gui->prog_state, gui->vtx_state}) {
        const std::optional<TipColours> tip = hovered_tip(indicator);
        ASSERT_TRUE(tip) << "no tool tip shows for " << indicator->text().toStdString();
        EXPECT_EQ(tip->text, indicator->toolTip());
        EXPECT_NE(tip->background.name().toStdString(), colour_of(indicator)) << tip->text.toStdString();
        EXPECT_GE(contrast(tip->ink, tip->background), 4.5)
            << tip->text.toStdString() << ": " << tip->ink.name().toStdString() << " on " << tip->background.name().toStdString();
        // The indicator keeps its 1 px border around its colour.
        const QImage drawn = indicator->grab().toImage();
        EXPECT_NE(drawn.pixelColor(0, drawn.height() / 2).name().toStdString(), colour_of(indicator));
    }
}

INSTANTIATE_TEST_SUITE_P(States, IndicatorTips, ::testing::ValuesIn(kTips),
                         [](const ::testing::TestParamInfo<TipCase>& row) { return std::string(row.param.name); });

// The operator copies the library into the folder PROG's tip names while the window runs: PROG
// turns green within two seconds, and its tip names the library it took.
class LibraryLaterTip : public WindowTest {
protected:
    LibraryLaterTip() { with_library = false; }
};

TEST_F(LibraryLaterTip, ProgTurnsGreenOnceTheLibraryIsInTheFolderItsTipNames) {
    open_window();
    const QString folder = QString::fromStdString((work->path() / "dll" / "").string());
    ASSERT_TRUE(run_until([this] { return !tip_text(gui->prog_state).isEmpty(); }));
    EXPECT_EQ(tip_text(gui->prog_state), QStringLiteral("no adapter library at ./dll/CH341DLL.DLL\nlooked for every second in ") + folder);
    work->put_library();
    const auto put = std::chrono::steady_clock::now();
    ASSERT_TRUE(run_until([this] { return colour_of(gui->prog_state) == kGreen; }, 3000));
    EXPECT_LE(std::chrono::steady_clock::now() - put, std::chrono::seconds(2));
    EXPECT_TRUE(run_until([this] {
        return tip_text(gui->prog_state) ==
               QStringLiteral("adapter present (chip version 0x30)\nadapter library ") +
                   QString::fromStdString((work->path() / "dll" / "CH341DLL.DLL").string());
    })) << tip_text(gui->prog_state).toStdString();
}

// A tip is one line in Qt however long it is: a long reason is wrapped to a width that reads,
// with every word of it kept.
TEST_F(WindowTest, LongTipsAreWrappedToAReadableWidth) {
    open_window();
    const std::string reason = "what the update erases could not be read for a backup: read 2/2 differs from read 1/2 at "
                               "0x00F3A0; the backup of the flash as it was is " +
                               (work->path() / "Data" / "Backup" / "20270103T100245.804Z-EF4014-a-long-name.bin").string();
    gui->create_window(QStringLiteral("Update failed"), reason);
    EXPECT_EQ(message_reason().toStdString(), reason);
    const std::optional<TipColours> tip = hovered_tip(gui->window->findChild<QLabel*>());
    ASSERT_TRUE(tip);
    const QFontMetrics metrics(QToolTip::font());
    EXPECT_LE(tip->size.width(), metrics.averageCharWidth() * kToolTipColumns + 20);
    EXPECT_GE(tip->size.height(), 3 * metrics.lineSpacing()) << "the reason was not wrapped";
    press_ok();
}

TEST_F(WindowTest, IndicatorTipsFollowTheFlashWhenItChanges) {
    open_window();
    ASSERT_TRUE(run_until([this] { return tip_text(gui->vtx_state) == QLatin1String("flash EF4014"); }));
    work->write_conf("jedec=C84014\n");
    EXPECT_TRUE(run_until([this] { return tip_text(gui->vtx_state) == QLatin1String("flash id C84014 not accepted"); }))
        << tip_text(gui->vtx_state).toStdString();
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
    EXPECT_EQ(message_reason().toStdString(), reason) << gui->window->findChild<QLabel*>()->toolTip().toStdString();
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

// Two SHA-256 digests are words far wider than the box: they wrap inside its 300 px instead of
// running past both edges, and the box grows taller for the lines.
TEST_F(WindowTest, ALongWordWrapsInsideTheBox) {
    open_window();
    const std::string reason = "archive: SHA-256 differs from the release list's: expected " + std::string(64, 'e') +
                               ", got 0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    gui->create_window(QStringLiteral("Load firmware(online) failed"), reason);
    QDialog* box = gui->window;
    run_polls(1);
    const QLabel* shown = box->findChild<QLabel*>(QStringLiteral("reason"));
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(box->width(), 300);
    EXPECT_EQ(message(), QStringLiteral("Load firmware(online) failed"));
    EXPECT_EQ(message_shown_reason().toStdString(), reason);
    // The widest piece the label cannot break fits its width, and the label fits the box.
    EXPECT_LE(shown->minimumSizeHint().width(), shown->width());
    EXPECT_GE(shown->geometry().left(), 0);
    EXPECT_LE(shown->geometry().right(), box->width() - 1);
    // Every line is shown: the label is as tall as its text at its width, above "ok".
    EXPECT_GE(shown->height(), shown->heightForWidth(shown->width()));
    EXPECT_GE(shown->heightForWidth(shown->width()), 4 * shown->fontMetrics().lineSpacing());
    EXPECT_LT(shown->geometry().bottom(), box->findChild<QPushButton*>()->geometry().top());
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
