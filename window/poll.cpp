// The window state poll: the only place where the window learns what the workers do. It runs on
// the window thread, first right after the window is built, then 100 ms after the end of each run.
#include <QComboBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <cmath>

#include "Catalogue.h"
#include "Download.h"
#include "ch341_wrapper.h"
#include "close_signals.h"
#include "ui.h"
#include "widgets.h"

namespace {

constexpr int kPollPeriodMs = 100;
constexpr int kCountLimit = 10;
constexpr int kReloadRun = 1;  // the download worker builds the first catalogue meanwhile

// Acquire: a mailbox seen at 0 publishes the results the worker stored before clearing it, so
// those results are read relaxed after it.
int worker_mailbox() { return ::downloadCommand.load(std::memory_order_acquire); }
int programmer_mailbox() { return ch341->command.load(std::memory_order_acquire); }

// Upper-case hex digits, as the log writes ids.
QString hex_digits(int value, int digits) {
    return QStringLiteral("%1").arg(value, digits, 16, QLatin1Char('0')).toUpper();
}

}  // namespace

void MyGUI::update_connection_state() {
    if (take_close_request()) {
        on_closing();
        return;
    }
    // Shown as they stand; nothing else is read on the strength of them.
    const int dev = ch341->dev_connected.load(std::memory_order_relaxed);
    const int flash = ch341->flash_connected.load(std::memory_order_relaxed);
    const bool present = dev == 1 && flash == 1;

    if (updateCnt == kReloadRun) reload_selectors();
    set_control_states(present, busy());
    if (downloadCommand == kDownloadRefresh && worker_mailbox() == kDownloadIdle) complete_refresh();
    show_presence(dev, flash);
    show_presence_reasons(dev, flash);
    if (!present) presence_reset();
    complete_programmer_command();
    if (downloadCommand == kDownloadArchive && worker_mailbox() == kDownloadIdle) online_load();
    // After the completions and the presence reset, so "Update" follows them in this run.
    update_btn->setEnabled(!busy() && fw_loaded);
    if (updateCnt < kCountLimit) ++updateCnt;
    poll_timer->start(kPollPeriodMs);
}

void MyGUI::reload_selectors() {
    set_entries(ver_combobox, CopyVersionList());
    set_entries(target_combobox, CopyVtxList(0));
}

void MyGUI::set_control_states(bool present, bool busy) {
    const bool picked_model = vtx_index_select != 0;
    const bool picked_both = picked_model && ver_index_select != 0;
    ver_combobox->setEnabled(!busy && present);
    target_combobox->setEnabled(!busy && present);
    load_fw_online_btn->setEnabled(!busy && picked_both);
    load_fw_local_btn->setEnabled(!busy && picked_model);
    refresh_btn->setEnabled(!busy && present);
    auto_btn->setEnabled(!busy && present);
}

void MyGUI::complete_refresh() {
    reload_selectors();
    downloadCommand = 0;
    if (::success.load(std::memory_order_relaxed) == 1) {
        create_window(QStringLiteral("Refresh success"));
    } else {
        create_window(QStringLiteral("Refresh failed"), failureReason.get());
    }
}

void MyGUI::show_presence(int dev, int flash) {
    set_indicator_lit(prog_state, dev == 1);
    // The flash counts as shown present only together with the adapter.
    if (flash == 0) {
        set_indicator_lit(vtx_state, false);
    } else if (dev == 1) {
        set_indicator_lit(vtx_state, true);
    }
}

void MyGUI::show_presence_reasons(int dev, int flash) {
    const std::string holder = ch341->lock_holder.get();
    const std::string lock_error = ch341->lock_error.get();
    const PresenceSeen now{dev, flash, ch341->chip_version.load(std::memory_order_relaxed),
                           ch341->jedec_id.load(std::memory_order_relaxed), holder, lock_error};
    // Most runs change nothing: the tips are rebuilt only when what they say has changed.
    if (now == presence_seen) return;
    presence_seen = now;
    QString prog;
    if (!ch341->dll) {
        prog = QString::fromStdString(ch341->dll_error);
    } else if (!holder.empty()) {
        prog = QStringLiteral("adapter in use by ") + QString::fromStdString(holder);
    } else if (!lock_error.empty()) {
        prog = QString::fromStdString(lock_error);
    } else if (dev == 1) {
        prog = QStringLiteral("adapter present (chip version 0x%1)").arg(hex_digits(now.chip, 2));
    } else {
        prog = QStringLiteral("adapter not found");
    }
    QString vtx;
    const QString id = hex_digits(now.jedec, 6);
    if (dev != 1) {
        vtx = prog;
    } else if (flash == 1) {
        vtx = QStringLiteral("flash ") + id;
    } else if (now.jedec < 0) {
        vtx = QStringLiteral("no flash probed yet");
    } else {
        vtx = QStringLiteral("flash id ") + id + QStringLiteral(" not accepted");
    }
    set_tool_tip(prog_state, prog);
    set_tool_tip(vtx_state, vtx);
}

void MyGUI::presence_reset() {
    target_combobox->setCurrentIndex(0);
    vtx_index_select = 0;
    ver_index_select = 0;
    ver_combobox->setCurrentIndex(0);
    reset_fw_state();
}

void MyGUI::complete_programmer_command() {
    if (ch341Command == kCommandReadTargetId) {
        if (programmer_mailbox() != kCommandIdle) return;
        auto_detect_match();
        ch341Command = 0;
    } else if (ch341Command == kCommandUpdate) {
        if (programmer_mailbox() != kCommandIdle) {
            // percent runs to 100.5 in steps of 0.5; the bar shows whole steps of its 100.
            const double percent = ch341->percent.load(std::memory_order_relaxed);
            progressbar->setValue(std::clamp(static_cast<int>(std::floor(percent)), 0, 100));
            return;
        }
        progressbar->setValue(100);
        ch341Command = 0;
        if (ch341->success.load(std::memory_order_relaxed) == 1) {
            create_window(QStringLiteral("Update success"));
        } else {
            create_window(QStringLiteral("Update failed"), ch341->failure_reason.get());
        }
    }
}

void MyGUI::auto_detect_match() {
    const int detected = ch341->vtx_id.load(std::memory_order_relaxed);
    // Every hit applies in turn, so the model latest in the id map's order wins.
    for (const auto& [name, id] : CopyVtxIdList()) {
        if (id != detected) continue;
        const QString text = QString::fromStdString(name);
        for (int position = 0; position < target_combobox->count(); ++position) {
            if (target_combobox->itemText(position) != text) continue;
            target_combobox->setCurrentIndex(position);
            vtx_name_select = name;
            vtx_index_select = position;
        }
    }
}

void MyGUI::online_load() {
    downloadCommand = 0;
    // The download worker has fetched, checked and unpacked the archive; what is left here is
    // to take the firmware it names.
    if (::success.load(std::memory_order_relaxed) != 1) {
        create_window(QStringLiteral("Load firmware(online) failed"), failureReason.get());
        return;
    }
    ch341->fw_path.set(unpackedFirmware.get());
    set_firmware_loaded("FW:Online");
    create_window(QStringLiteral("Load firmware(online) success"));
}
