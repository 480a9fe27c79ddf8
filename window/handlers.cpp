// The operator's actions. A handler that starts work writes the worker's arguments, then the
// worker's mailbox, then the window's own copy of the code, and returns at once; the poll sees the
// completion.
#include <QComboBox>
#include <QDir>
#include <QProgressBar>

#include "Catalogue.h"
#include "Download.h"
#include "Escape.h"
#include "Log.h"
#include "Sha256.h"
#include "ch341_wrapper.h"
#include "flash.h"
#include "platform.h"
#include "ui.h"
#include "widgets.h"

void MyGUI::switch_version_callback(int index) {
    // A pick that reached the selector after a command was issued (a wheel turned right after
    // "Update") changes nothing of what that command works on: the selector goes back.
    if (busy()) {
        ver_combobox->setCurrentIndex(ver_index_select);
        return;
    }
    switch_version_entries(index);
    reset_fw_state();
}

void MyGUI::switch_version_entries(int index) {
    ver_index_select = index;
    ver_name_select = ver_combobox->itemText(index).toStdString();
    set_entries(target_combobox, CopyVtxList(ver_index_select));
}

void MyGUI::switch_vtx_callback(int index) {
    if (busy()) {
        target_combobox->setCurrentIndex(vtx_index_select);
        return;
    }
    pick_model(index);
    reset_fw_state();
}

void MyGUI::pick_model(int index) {
    vtx_index_select = index;
    vtx_name_select = target_combobox->itemText(index).toStdString();
    // The id map decides, not the entry's position: a release may list more archives than the
    // header has models. A model the map has no id for leaves the id unknown, never the model's
    // before, so the update refuses instead of writing another model's id.
    if (index != 0) {
        ch341->vtx_id.store(CopyVtxId(vtx_name_select), std::memory_order_relaxed);  // published by the command code
        ch341->target_model.set(vtx_name_select);
    }
}

void MyGUI::refresh_btn_callback() {
    if (busy()) return;
    picks_before_refresh = {ver_index_select != 0 ? ver_name_select : std::string(),
                            vtx_index_select != 0 ? vtx_name_select : std::string()};
    PostDownloadCommand(kDownloadRefresh);
    downloadCommand = kDownloadRefresh;
    vtx_index_select = 0;
    ver_index_select = 0;
    hold_controls();
}

void MyGUI::auto_detect_btn_callback() {
    if (busy()) return;
    // The id the flash holds stands for no model until the match finds one.
    ch341->target_model.set("");
    ch341->post_command(kCommandReadTargetId);
    ch341Command = kCommandReadTargetId;
    reset_fw_state();
    hold_controls();
}

void MyGUI::load_firmware_online_callback() {
    if (busy() || vtx_index_select == 0 || ver_index_select == 0) return;
    const ArchiveLink link = CopyFirmwareLink(ver_name_select, vtx_name_select);
    if (link.address.empty()) return;
    downloadLink.set(link.address);
    downloadDigest.set(link.sha256);
    localTemp.set(std::string(LocaLTempPath) + "fw.zip");
    PostDownloadCommand(kDownloadArchive);
    downloadCommand = kDownloadArchive;
    reset_fw_state();
    hold_controls();
}

void MyGUI::load_firmware_local_callback() {
    // The firmware path is the argument of an update that may be outstanding.
    if (busy()) return;
    const QString chosen = choose_firmware_file(master);
    reset_fw_state();
    if (chosen.isEmpty()) return;
    // In UTF-8, like every path the programmer is handed, and with the system's separators, as
    // the log shows it (the dialog answers with '/' on Windows too).
    const std::string path = QDir::toNativeSeparators(chosen).toStdString();
    // Read once: what the update writes is pinned to these bytes by their SHA-256.
    std::string error;
    const auto image = read_image_file(path, error);
    const std::string problem = image ? image_problem(*image) : "cannot be read: " + error;
    if (!problem.empty()) {
        const std::string reason = escaped(path) + " " + problem;
        log_error("Load firmware(local) failed: %s", reason.c_str());
        create_failure_window(QStringLiteral("Load firmware(local) failed"), reason);
        return;
    }
    const std::string digest = Sha256::of(image->bytes);
    ch341->fw_path.set(path);
    ch341->fw_sha256.set(digest);
    log_loaded_image(path, "local", image->bytes.size(), digest);
    set_firmware_loaded("FW:Local");
}

void MyGUI::update_callback() {
    if (busy()) return;
    // The record is the window's while the worker is idle: the bar starts from 0, not from where
    // the last command left percent.
    ch341->percent.store(0, std::memory_order_relaxed);
    progressbar->setValue(0);
    // What the update writes is what stands now: the image and its digest of the load, the
    // target id and model of the pick. Nothing writes them again until the update is done (the
    // handlers that would are refused while busy), and the controls go grey at once, before the
    // next poll, so that no late pick even reaches a handler.
    ch341->post_command(kCommandUpdate);
    ch341Command = kCommandUpdate;
    hold_controls();
}

void MyGUI::restore_callback(const std::string& backup) {
    if (busy()) return;
    ch341->percent.store(0, std::memory_order_relaxed);
    progressbar->setValue(0);
    ch341->restore_file.set(backup);
    ch341->post_command(kCommandRestore);
    ch341Command = kCommandRestore;
    hold_controls();
}
