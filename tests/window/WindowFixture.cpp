/*
 * Runs the window and its worker threads inside one test process, operates the controls as a user
 * would and reads back what is drawn. SetUp clears the state that outlives a test, open_window
 * starts the programmer worker and then builds the window on it, and TearDown ends everything in
 * an order that leaves no thread using a destroyed object. Waiting means running Qt's event loop
 * on the test's own thread, so the window's poll goes on meanwhile. File names are relative, so
 * the helpers depend on the current folder being the test's working folder.
 */
#include "WindowFixture.h"

#include <QComboBox>
#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QTest>
#include <QTextDocumentFragment>
#include <QWidget>
#include <cstdlib>
#include <ostream>

#include "Catalogue.h"
#include "Readers.h"
#include "Download.h"
#include "ch341_wrapper.h"

namespace {

constexpr int kPollPeriodMs = 100;
// The programmer worker finds adapter and flash on its first tick; a loaded machine gets room.
constexpr int kPresenceDeadlineMs = 5000;
// A control follows the action that allows it at the next poll run.
constexpr int kActionWaitMs = 3 * kPollPeriodMs;

}  // namespace

// GoogleTest picks this overload up by argument type and uses it when a comparison of snapshots
// fails.
void PrintTo(const Snapshot& s, std::ostream* out) {
    *out << "{ver " << s.ver << ", target " << s.target << ", refresh " << s.refresh << ", auto " << s.auto_detect
         << ", online " << s.online << ", local " << s.local << ", update " << s.update << ", PROG " << s.prog
         << ", VTX " << s.vtx << "}";
}

void WindowTest::SetUp() {
    // with_library is read here, so a test class has to change it in its constructor; the test
    // body is too late.
    work.emplace(with_library);
    // These values belong to the process, not the fixture: a test may leave kDownloadExit behind,
    // which the next test's worker must not find.
    downloadCommand.store(kDownloadIdle);
    success.store(0);
    storedCatalogueDamage.set("");
    InstallCatalogue(FirmwareCatalogue{});
}

void WindowTest::TearDown() {
    unsetenv("FAULT_ADAPTER_FAIL");
    unsetenv("FAULT_ADAPTER_TARGET");
    // The window goes first, while the adapter object and the parent widget it was built on still
    // exist.
    gui.reset();
    master.reset();
    choose_firmware_file = nullptr;
    if (programmer_.joinable()) {
        // A held flash operation completes once sim.conf no longer holds it; then the worker ends.
        work->write_conf("");
        // A joinable thread implies that open_window has filled ch341, so the dereference is
        // valid.
        ch341->command.store(kCommandExit);
        programmer_.join();
    }
    if (download_.joinable()) {
        PostDownloadCommand(kDownloadExit);
        download_.join();
    }
    // Only after the join, because the programmer thread works on this object.
    ch341.reset();
    work.reset();
}

// The adapter object must exist before the thread starts. Call this once per SetUp: assigning to a
// std::thread that is still joinable terminates the process.
void WindowTest::open_window() {
    ch341.emplace();
    programmer_ = std::thread(ch341ThreadProc);
    master = std::make_unique<QWidget>();
    gui = std::make_unique<MyGUI>(master.get());
    gui->update_connection_state();
    master->show();
}

void WindowTest::store_catalogue(const std::string& header, const std::string& releases) {
    write_text("Data/Github/common", header);
    write_text("Data/Github/releases.json", releases);
    InstallCatalogue(BuildCatalogue());
}

void WindowTest::start_download_worker() { download_ = std::thread(DownloadThreadProc); }

bool WindowTest::run_until(const std::function<bool()>& done, int ms) { return QTest::qWaitFor(done, ms); }

// The extra half period gives slack for a late timer: two runs wait 250 ms, enough for two ticks
// wherever in the period the wait begins.
void WindowTest::run_polls(int runs) { QTest::qWait(runs * kPollPeriodMs + kPollPeriodMs / 2); }

// A failed ASSERT leaves only this helper, not the calling test; the same holds for pick, press
// and press_box_button.
void WindowTest::wait_present() {
    ASSERT_TRUE(run_until(
        [this] {
            // Past the second run too, which sets the selectors' entries once more.
            return ch341->dev_connected.load() == 1 && ch341->flash_connected.load() == 1 &&
                   gui->ver_combobox->isEnabled() && gui->updateCnt >= 2;
        },
        kPresenceDeadlineMs))
        << "adapter and flash were not found";
}

void WindowTest::pick(QComboBox* selector, int index) {
    // As an operator would, give the poll its run to enable what the last action allows.
    run_until([selector] { return selector->isEnabled(); }, kActionWaitMs);
    // The result of the wait above is ignored because this check reports a timeout.
    ASSERT_TRUE(selector->isEnabled()) << "picked on a disabled selector";
    ASSERT_LT(index, selector->count());
    // What the selector's list does when the operator clicks an entry.
    selector->setCurrentIndex(index);
    // setCurrentIndex does not emit activated, which Qt reserves for a choice by the user, so it
    // is emitted by hand.
    emit selector->activated(index);
}

// The lookup does not wait: the entry must already be listed, since only the overload by index
// gives the poll time.
void WindowTest::pick(QComboBox* selector, const std::string& text) {
    const int index = selector->findText(QString::fromStdString(text));
    ASSERT_GE(index, 0) << text << " is not an entry";
    pick(selector, index);
}

// click() does nothing on a disabled button, so without the check a test would go on as if it had
// been pressed.
void WindowTest::press(QPushButton* button) {
    run_until([button] { return button->isEnabled(); }, kActionWaitMs);
    ASSERT_TRUE(button->isEnabled()) << button->text().toStdString() << " is disabled";
    button->click();
}

// Call it before open_window binds the library, and once per test: a second call would rename the
// fault adapter over simulated.so and make it its own target.
void WindowTest::use_fault_adapter(const char* rules) {
    setenv("FAULT_ADAPTER_FAIL", rules, 1);
    // It forwards to this folder's own copy of the simulated adapter: one loaded from the build
    // would keep, for the rest of the process, the state folder of the first test that used it.
    std::filesystem::rename("dll/CH341DLL.DLL", "dll/simulated.so");
    setenv("FAULT_ADAPTER_TARGET", std::filesystem::absolute("dll/simulated.so").c_str(), 1);
    std::filesystem::copy_file(FAULT_ADAPTER_PATH, "dll/CH341DLL.DLL");
}

// The answer is captured by value because the hook stays installed after this call, until TearDown
// clears it.
void WindowTest::load_local(const std::filesystem::path& path) {
    const QString answer = QString::fromStdString(path.string());
    choose_firmware_file = [answer](QWidget*) { return answer; };
    press(gui->load_fw_local_btn);
}

// The values are matched to Snapshot's fields by position; swapping two of the flags would still
// compile.
Snapshot WindowTest::snapshot() const {
    return {gui->ver_combobox->isEnabled(),
            gui->target_combobox->isEnabled(),
            gui->refresh_btn->isEnabled(),
            gui->auto_btn->isEnabled(),
            gui->load_fw_online_btn->isEnabled(),
            gui->load_fw_local_btn->isEnabled(),
            gui->update_btn->isEnabled(),
            colour_of(gui->prog_state),
            colour_of(gui->vtx_state)};
}

// Takes the first label found in the box, so the main text has to stay ahead of other labels such
// as "reason".
QString WindowTest::message() const {
    if (!gui->window) return {};
    const QLabel* label = gui->window->findChild<QLabel*>();
    return label != nullptr ? label->text() : QString();
}

QString tip_text(const QWidget* widget) {
    const QString tip = widget->toolTip();
    // The table a wrapped tip is laid out in begins and ends a line of its own.
    return Qt::mightBeRichText(tip) ? QTextDocumentFragment::fromHtml(tip).toPlainText().trimmed() : tip;
}

QString tip_first_line(const QWidget* widget) { return tip_text(widget).section(QLatin1Char('\n'), 0, 0); }

QString WindowTest::message_reason() const {
    if (!gui->window) return {};
    const QLabel* label = gui->window->findChild<QLabel*>();
    return label != nullptr ? tip_text(label) : QString();
}

QString WindowTest::message_shown_reason() const {
    if (!gui->window) return {};
    const QLabel* label = gui->window->findChild<QLabel*>(QStringLiteral("reason"));
    return label != nullptr ? QString(label->text()).remove(QChar(0x200B)) : QString();
}

namespace {

// The whole text must match, including case and any mnemonic ampersand.
QPushButton* button_of(QWidget* box, const QString& text) {
    for (QPushButton* button : box->findChildren<QPushButton*>()) {
        if (button->text() == text) return button;
    }
    return nullptr;
}

}  // namespace

QPushButton* WindowTest::restore_button() const {
    return gui->window ? button_of(gui->window, QStringLiteral("Restore")) : nullptr;
}

// Returns at once if a box is already open, so close an earlier one first. A timeout gives an
// empty string.
QString WindowTest::wait_message(int ms) {
    if (!run_until([this] { return !gui->window.isNull(); }, ms)) return {};
    return message();
}

void WindowTest::press_box_button(const char* text) {
    ASSERT_FALSE(gui->window.isNull()) << "no message box is open";
    QPushButton* button = button_of(gui->window, QString::fromLatin1(text));
    ASSERT_NE(button, nullptr) << "the box offers no " << text;
    button->click();
    // Waiting until the pointer is null keeps a following wait_message from reading the old box.
    ASSERT_TRUE(run_until([this] { return gui->window.isNull(); }, 2000)) << "the message box stayed open";
}

// Renders the label, so style sheet colours count; name() yields lower-case #rrggbb, the form of
// kGrey and kGreen.
std::string colour_of(QLabel* label) {
    const QImage image = label->grab().toImage();
    return image.pixelColor(1, 1).name().toStdString();
}

std::vector<std::string> entries(QComboBox* selector) {
    std::vector<std::string> out;
    for (int i = 0; i < selector->count(); ++i) out.push_back(selector->itemText(i).toStdString());
    return out;
}

// A size of 0 gives an empty file, which serves as a refused image.
std::filesystem::path make_image(const std::filesystem::path& path, std::size_t bytes, uint8_t fill) {
    write_file(path, std::vector<uint8_t>(bytes, fill));
    return path;
}

void write_text(const std::filesystem::path& path, const std::string& text) {
    write_file(path, std::vector<uint8_t>(text.begin(), text.end()));
}
