// The operator window: its controls, their handlers, the message box and the 100 ms poll that
// turns the state of the two workers into what the window shows and allows.
#pragma once

#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QSize>
#include <QString>
#include <functional>
#include <set>
#include <string>

class QComboBox;
class QDialog;
class QLabel;
class QProgressBar;
class QTimer;
class QPushButton;
class QWidget;

#include "version.h"

inline constexpr char version[] = NIMBREL_VERSION;

class MyGUI : public QObject {
public:
    explicit MyGUI(QWidget* master_window);

    QWidget* master;
    QComboBox* ver_combobox = nullptr;
    QComboBox* target_combobox = nullptr;
    QPushButton* refresh_btn = nullptr;
    QPushButton* auto_btn = nullptr;
    QPushButton* load_fw_online_btn = nullptr;
    QPushButton* load_fw_local_btn = nullptr;
    QPushButton* update_btn = nullptr;
    QLabel* fw_state = nullptr;
    QLabel* vtx_state = nullptr;
    QLabel* prog_state = nullptr;
    QProgressBar* progressbar = nullptr;
    QPointer<QDialog> window;  // the message box opened last; null once it is closed
    // "Restore" of the open message box, while it may still be pressed: it follows presence, and
    // is withdrawn for good once the adapter or the flash went away (the clip may now sit on
    // another board).
    QPointer<QPushButton> restore_btn;
    QTimer* poll_timer = nullptr;  // one single-shot timer re-armed by every poll run
    int downloadCommand = 0;   // download command issued and not yet seen completed
    int ch341Command = 0;      // programmer command issued and not yet seen completed
    int updateCnt = 0;
    int ver_index_select = 0;
    int vtx_index_select = 0;
    std::string ver_name_select;
    std::string vtx_name_select;
    // The firmware state that fw_state shows: false for none ("FW:"), true for local or online.
    bool fw_loaded = false;
    // The release and the model picked when "Refresh" was pressed ("" for none), picked again
    // from the catalogue the refresh leaves.
    struct Picks {
        std::string release;
        std::string model;
    } picks_before_refresh;
    // What the indicators' tool tips were last made from, so an unchanged poll run leaves them be.
    struct PresenceSeen {
        int dev = -1, flash = -1, chip = -1, jedec = -2;
        std::string lock_holder;  // another process that holds the adapter
        std::string lock_error;   // why the adapter's lock cannot be opened
        std::string library_error;  // why no adapter library is bound
        std::string library;        // the adapter library's file, as it was named
        bool operator==(const PresenceSeen&) const = default;
    } presence_seen;
    // The keys of the adapters whose record of an unfinished update has been looked for.
    std::set<std::string> adapters_seen;

    // The message box: shown at once, holds the input grab until "ok". `reason`, when there is
    // one, is said below the text and is the text's tool tip: what the log says of the failure.
    // `restore_from`, when set, is the backup that a "Restore" button beside "ok" writes back.
    void create_window(const QString& text, const std::string& reason = {}, const std::string& restore_from = {});
    // The box of a failure (`text` one of the fixed failure texts): the bar goes back to 0 first.
    void create_failure_window(const QString& text, const std::string& reason);
    // "ok" of `box`: closes that box, whichever was opened last.
    void ok_callback(QDialog* box);
    void reset_fw_state();

    void switch_version_callback(int index);
    void switch_vtx_callback(int index);
    void refresh_btn_callback();
    void auto_detect_btn_callback();
    void load_firmware_online_callback();
    void load_firmware_local_callback();
    void update_callback();
    // "Restore" of a failed update's message box: writes `backup` back (mailbox code 3).
    void restore_callback(const std::string& backup);

    // One run of the poll; it schedules the next run 100 ms after its end.
    void update_connection_state();

    // A command of the window is outstanding: a second press in the same poll period must not
    // start another one before the poll has disabled the buttons.
    bool busy() const { return downloadCommand != 0 || ch341Command != 0; }

private:
    void create_root_window();
    void create_version_combobox();
    void create_target_combobox();
    void create_refresh_btn();
    void create_auto_detect_btn();
    void create_load_firmnware_online_btn();
    void create_load_firmnware_local_btn();
    void create_update_button();
    void create_fw_state();
    void create_prog_state();
    void create_vtx_state();
    void create_progressbar();

    void set_firmware_loaded(const char* text);
    void reload_selectors();
    // The box that says the stored release list is damaged, when the download worker found it so.
    void report_stored_damage();
    void set_control_states(bool present, bool busy);
    // A command was issued: every selector and button goes grey now, as the next poll run would.
    void hold_controls();
    void show_presence(int dev, int flash);
    void show_presence_reasons(int dev, int flash);
    void presence_reset();
    // "Last update unfinished" with "Restore", when the adapter just found has the record of one.
    void say_unfinished_update(bool present);
    void follow_restore_offer(bool present);
    void complete_refresh();
    void pick_again(const Picks& picks);
    // A release or a model picked: the picks, the VTX list of the release, the model's target id.
    void switch_version_entries(int index);
    void pick_model(int index);
    void complete_programmer_command();
    void auto_detect_match();
    void online_load();
};

// The window thread's procedure: builds the window, runs the first poll and the event loop.
void UI_mainloop();
// Writes the exit request into both workers' mailboxes; a worker ends once it has finished the
// command in hand. Touches no Qt object.
void request_workers_exit();
// The close request: asks both workers to end and ends the window's event loop.
void on_closing();

// Top-left corner that centres a window of `window` size on a screen of `screen` size,
// each coordinate with its fraction dropped.
QPoint centred_position(QSize screen, QSize window);

// The file-open dialog of "Load Firmware(Local)": returns the chosen path, empty when cancelled.
// Tests put a function here that answers without a dialog.
extern std::function<QString(QWidget* parent)> choose_firmware_file;
