// The real window on the offscreen platform, with the real programmer worker on the simulated
// adapter in a temporary working folder, and the download worker when a test asks for it.
#pragma once

#include <gtest/gtest.h>

#include <QString>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "SimWorkdir.h"
#include "ui.h"

class QComboBox;
class QLabel;
class QPushButton;
class QWidget;

// What the operator sees of every control that the poll sets.
struct Snapshot {
    bool ver = false;
    bool target = false;
    bool refresh = false;
    bool auto_detect = false;
    bool online = false;
    bool local = false;
    bool update = false;
    std::string prog;  // background colours of the indicators
    std::string vtx;
    bool operator==(const Snapshot&) const = default;
};
void PrintTo(const Snapshot& s, std::ostream* out);

inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

// A control's tool tip as the operator reads it: the text of one that was wrapped as rich text.
QString tip_text(const QWidget* widget);
// Its first line: what the indicators' tips say of the adapter and the flash.
QString tip_first_line(const QWidget* widget);

inline constexpr char kGrey[] = "#a0a0a0";
inline constexpr char kGreen[] = "#42a459";

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Binds the adapter and starts the programmer worker (after the test has laid out the flash
    // and ./Data/Github/ as it wants them), builds the window and runs the first poll.
    void open_window();
    // Stores a VTX header and a release list in ./Data/Github/ and installs the catalogue they
    // give, as the download worker does at its start.
    void store_catalogue(const std::string& header, const std::string& releases);
    // Starts the download worker, which builds the catalogue from the stored files first.
    void start_download_worker();

    // Runs the window's event loop until `done` holds; false when `ms` passed first.
    bool run_until(const std::function<bool()>& done, int ms = 5000);
    // Runs the event loop for a few poll periods.
    void run_polls(int runs = 3);
    // Both flags set by the programmer worker, and the poll has enabled the selectors.
    void wait_present();

    // The operator's actions; each fails the test when the control is disabled.
    void pick(QComboBox* selector, int index);
    void pick(QComboBox* selector, const std::string& text);
    void press(QPushButton* button);
    // Loads a local file through "Load Firmware(Local)", the dialog answering `path`.
    void load_local(const std::filesystem::path& path);
    // Puts the fault-injecting adapter library in place of the simulated one at
    // ./dll/CH341DLL.DLL, in front of it, failing the transfers `rules` name
    // (FAULT_ADAPTER_FAIL=PREFIX/LEN/N); TearDown takes the rules back.
    void use_fault_adapter(const char* rules);

    Snapshot snapshot() const;
    // Text of the open message box, empty when none is open.
    QString message() const;
    // The tool tip of that text: the reason of a failure.
    QString message_reason() const;
    // The reason as the box says it below the text, without the zero-width spaces where it may
    // break a long word; empty when it gives none.
    QString message_shown_reason() const;
    // "Restore" of the open box (nullptr when it offers none), whether it offers one, and pressing it.
    QPushButton* restore_button() const;
    bool restore_offered() const { return restore_button() != nullptr; }
    void press_restore() { press_box_button("Restore"); }
    // Waits for a message box and returns its text.
    QString wait_message(int ms = 10000);
    void press_ok() { press_box_button("ok"); }
    // Presses the open box's button of that text; the box must close.
    void press_box_button(const char* text);

    bool with_library = true;  // false: the working folder has no ./dll/CH341DLL.DLL
    std::optional<SimWorkdir> work;
    std::unique_ptr<QWidget> master;
    std::unique_ptr<MyGUI> gui;

private:
    std::thread programmer_;
    std::thread download_;
};

// Background colour of an indicator as drawn, sampled just inside its border.
std::string colour_of(QLabel* label);
// Entries of a selector, in order.
std::vector<std::string> entries(QComboBox* selector);
// Writes `bytes` copies of `fill` to `path`.
std::filesystem::path make_image(const std::filesystem::path& path, std::size_t bytes, uint8_t fill = 0x5A);
// Writes a text file, creating its folders.
void write_text(const std::filesystem::path& path, const std::string& text);
