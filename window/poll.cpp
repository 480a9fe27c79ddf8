// The window state poll: the only place where the window learns what the workers do. It runs on
// the window thread, first right after the window is built, then 100 ms after the end of each run.
#include <QComboBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <filesystem>

#include "AdapterLibrary.h"
#include "Catalogue.h"
#include "Download.h"
#include "Escape.h"
#include "Log.h"
#include "Sha256.h"
#include "ch341_wrapper.h"
#include "flash.h"
#include "close_signals.h"
#include "platform.h"
#include "restore.h"
#include "unfinished.h"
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

    if (updateCnt == kReloadRun) {
        reload_selectors();
        report_stored_damage();
    }
    set_control_states(present, busy());
    if (downloadCommand == kDownloadRefresh && worker_mailbox() == kDownloadIdle) complete_refresh();
    show_presence(dev, flash);
    show_presence_reasons(dev, flash);
    if (!present) presence_reset();
    say_unfinished_update(present);
    follow_restore_offer(present);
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

void MyGUI::report_stored_damage() {
    const std::string damage = storedCatalogueDamage.get();
    if (damage.empty()) return;
    create_window(QStringLiteral("Stored catalogue damaged"), damage + ", or remove the file");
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

void MyGUI::hold_controls() {
    set_control_states(false, true);
    update_btn->setEnabled(false);
}

void MyGUI::complete_refresh() {
    reload_selectors();
    downloadCommand = 0;
    pick_again(picks_before_refresh);
    if (::success.load(std::memory_order_relaxed) == 1) {
        create_window(QStringLiteral("Refresh success"));
    } else {
        create_failure_window(QStringLiteral("Refresh failed"), failureReason.get());
    }
}

void MyGUI::pick_again(const Picks& picks) {
    // What is loaded belongs to the release and model picked; it stays loaded only while the
    // catalogue still has both, so the screen always shows what "Update" writes.
    bool kept = true;
    if (!picks.release.empty()) {
        const int position = ver_combobox->findText(QString::fromStdString(picks.release), Qt::MatchExactly);
        kept = position > 0;
        if (kept) {
            ver_combobox->setCurrentIndex(position);
            switch_version_entries(position);
        }
    }
    if (kept && !picks.model.empty()) {
        const int position = target_combobox->findText(QString::fromStdString(picks.model), Qt::MatchExactly);
        kept = position > 0;
        if (kept) {
            target_combobox->setCurrentIndex(position);
            pick_model(position);
        }
    }
    if (!kept) reset_fw_state();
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
    const std::string library_error = ch341->dll_error.get();
    const PresenceSeen now{dev, flash, ch341->chip_version.load(std::memory_order_relaxed),
                           ch341->jedec_id.load(std::memory_order_relaxed), holder, lock_error, library_error,
                           ch341->dll_path.get()};
    // Most runs change nothing: the tips are rebuilt only when what they say has changed.
    if (now == presence_seen) return;
    presence_seen = now;
    // The whole path: the operator copies a library there by hand.
    const std::filesystem::path library = absolute_name(now.library);
    QString prog;
    if (!library_error.empty()) {
        prog = QString::fromStdString(library_error + "\nlooked for every second in " +
                                      platform::utf8_of(library.parent_path() / ""));
    } else if (!holder.empty()) {
        prog = QStringLiteral("adapter in use by ") + QString::fromStdString(holder);
    } else if (!lock_error.empty()) {
        prog = QString::fromStdString(lock_error);
    } else if (dev == 1) {
        prog = QStringLiteral("adapter present (chip version 0x%1)").arg(hex_digits(now.chip, 2));
    } else {
        prog = QStringLiteral("adapter not found");
    }
    if (library_error.empty()) prog += QString::fromStdString("\nadapter library " + platform::utf8_of(library));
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
    // Whatever the bar showed was of the board that was on the clip.
    progressbar->setValue(0);
    target_combobox->setCurrentIndex(0);
    vtx_index_select = 0;
    ver_index_select = 0;
    ver_combobox->setCurrentIndex(0);
    reset_fw_state();
}

void MyGUI::say_unfinished_update(bool present) {
    if (!present || busy()) return;
    // Once for each adapter while the window runs: the box says it when the clip first sits on a
    // board there, and an update or restore pressed since has its own box.
    const std::string adapter = ch341->adapter_key.get();
    if (adapter.empty() || !adapters_seen.insert(adapter).second) return;
    const auto update = find_unfinished(adapter);
    if (!update) return;
    const std::string reason = unfinished_text(*update);
    log_warn("%s", reason.c_str());
    create_window(QStringLiteral("Last update unfinished"), reason, update->backup);
}

void MyGUI::follow_restore_offer(bool present) {
    if (!restore_btn) return;
    restore_btn->setEnabled(present && !busy());
    if (!present) restore_btn = nullptr;
}

void MyGUI::complete_programmer_command() {
    if (ch341Command == kCommandReadTargetId) {
        if (programmer_mailbox() != kCommandIdle) return;
        auto_detect_match();
        ch341Command = 0;
    } else if (ch341Command == kCommandUpdate || ch341Command == kCommandRestore) {
        if (programmer_mailbox() != kCommandIdle) {
            // percent runs to 100.5 in steps of 0.5; the bar shows whole steps of its 100.
            const double percent = ch341->percent.load(std::memory_order_relaxed);
            progressbar->setValue(std::clamp(static_cast<int>(std::floor(percent)), 0, 100));
            return;
        }
        const bool update = ch341Command == kCommandUpdate;
        ch341Command = 0;
        const bool succeeded = ch341->success.load(std::memory_order_relaxed) == 1;
        // A full bar says the flash holds what was written; after a failure it would say so falsely.
        progressbar->setValue(succeeded ? 100 : 0);
        if (succeeded) {
            create_window(update ? QStringLiteral("Update success") : QStringLiteral("Restore success"));
            return;
        }
        // A way back is offered where the update touched the flash and a backup of it exists, and
        // after a restore that did not bring it back, unless its file would not do.
        const FlashOutcome outcome = ch341->outcome.load(std::memory_order_relaxed);
        const std::string backup = update ? ch341->backup_file.get() : ch341->restore_file.get();
        const bool offer = !backup.empty() && (update ? outcome == FlashOutcome::touched : outcome != FlashOutcome::refused);
        std::string reason = ch341->failure_reason.get();
        // Said in the box too, so that nimbrel restore can take it once the box is closed.
        if (offer) {
            reason += "; the backup of the flash as it was is " + backup + ": " + restore_command_text(ch341->choice, backup) +
                      " writes it back";
        }
        create_window(update ? QStringLiteral("Update failed") : QStringLiteral("Restore failed"), reason,
                      offer ? backup : std::string());
    }
}

void MyGUI::auto_detect_match() {
    const int detected = ch341->vtx_id.load(std::memory_order_relaxed);
    std::string known;  // a model of the id map with the id read, when one is
    // Every hit applies in turn, so the model latest in the id map's order wins.
    bool matched = false;
    for (const auto& [name, id] : CopyVtxIdList()) {
        if (id != detected) continue;
        known = name;
        const QString text = QString::fromStdString(name);
        for (int position = 0; position < target_combobox->count(); ++position) {
            if (target_combobox->itemText(position) != text) continue;
            target_combobox->setCurrentIndex(position);
            vtx_name_select = name;
            vtx_index_select = position;
            ch341->target_model.set(name);
            matched = true;
        }
    }
    if (matched) return;
    // The model shown before stands for no id now: shown, it would have its firmware loaded and
    // written with the id just read. Picking a model sets the id again.
    target_combobox->setCurrentIndex(0);
    vtx_index_select = 0;
    vtx_name_select = target_combobox->itemText(0).toStdString();
    std::string reason;
    if (detected < 0) {
        reason = "the target id at 0x010000 could not be read: the adapter reported a failed transfer";
    } else if (!known.empty()) {
        reason = format_text("target id %s is model %s, which the VTX selector does not list%s", target_id_text(detected).c_str(),
                             escaped(known).c_str(), ver_index_select != 0 ? " for the release picked" : "");
    } else {
        reason = format_text("no model of the VTX header has target id %s%s", target_id_text(detected).c_str(),
                             detected == 0xFF ? " (an erased flash reads FF)" : "");
    }
    log_warn("auto detect: %s", reason.c_str());
    create_failure_window(QStringLiteral("Auto detect found no model"), reason);
}

void MyGUI::online_load() {
    downloadCommand = 0;
    // The download worker has fetched, checked and unpacked the archive; what is left here is
    // to take the firmware it names, read once and pinned by its SHA-256.
    if (::success.load(std::memory_order_relaxed) != 1) {
        create_failure_window(QStringLiteral("Load firmware(online) failed"), failureReason.get());
        return;
    }
    const std::string path = unpackedFirmware.get();
    std::string error;
    const auto image = read_image_file(path, error);
    std::string problem = image ? image_problem(*image) : "cannot be read: " + error;
    if (problem.empty() && Sha256::of(image->bytes) != unpackedFirmwareSha256.get()) problem = "changed after it was unpacked";
    if (!problem.empty()) {
        const std::string reason = "the firmware " + escaped(path) + " " + problem;
        log_error("Load firmware(online) failed: %s", reason.c_str());
        create_failure_window(QStringLiteral("Load firmware(online) failed"), reason);
        return;
    }
    const std::string digest = unpackedFirmwareSha256.get();
    ch341->fw_path.set(path);
    ch341->fw_sha256.set(digest);
    log_loaded_image(path, "online", image->bytes.size(), digest);
    set_firmware_loaded("FW:Online");
    create_window(QStringLiteral("Load firmware(online) success"));
}
