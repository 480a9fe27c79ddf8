// The operator's actions. A handler that starts work writes the worker's arguments, then the
// worker's mailbox, then the window's own copy of the code, and returns at once; the poll sees the
// completion.
#include <QComboBox>
#include <QDir>
#include <filesystem>
#include <system_error>

#include "Catalogue.h"
#include "Download.h"
#include "Log.h"
#include "ch341_wrapper.h"
#include "flash.h"
#include "platform.h"
#include "ui.h"
#include "widgets.h"

void MyGUI::switch_version_callback(int index) {
    ver_index_select = index;
    ver_name_select = ver_combobox->itemText(index).toStdString();
    set_entries(target_combobox, CopyVtxList(ver_index_select));
    reset_fw_state();
}

void MyGUI::switch_vtx_callback(int index) {
    vtx_index_select = index;
    vtx_name_select = target_combobox->itemText(index).toStdString();
    // The id map decides, not the entry's position: a release may list more archives than the
    // header has models, and a position test would keep an earlier model's id.
    if (index != 0) {
        const int id = CopyVtxId(vtx_name_select);
        if (id >= 0) ch341->vtx_id.store(id, std::memory_order_relaxed);  // published by the command code
    }
    reset_fw_state();
}

void MyGUI::refresh_btn_callback() {
    if (busy()) return;
    PostDownloadCommand(kDownloadRefresh);
    downloadCommand = kDownloadRefresh;
    vtx_index_select = 0;
    ver_index_select = 0;
}

void MyGUI::auto_detect_btn_callback() {
    if (busy()) return;
    ch341->command.store(kCommandReadTargetId, std::memory_order_release);
    ch341Command = kCommandReadTargetId;
    reset_fw_state();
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
}

void MyGUI::load_firmware_local_callback() {
    // The firmware path is the argument of an update that may be outstanding.
    if (busy()) return;
    const QString chosen = choose_firmware_file(master);
    if (!chosen.isEmpty()) {
        // In UTF-8, like every path the programmer is handed, and with the system's separators, as
        // the log shows it (the dialog answers with '/' on Windows too).
        const std::string path = QDir::toNativeSeparators(chosen).toStdString();
        std::error_code error;
        const std::uintmax_t size = std::filesystem::file_size(platform::path_from_utf8(path), error);
        // An empty file would only erase the firmware there is: refused like one too large.
        if (!error && size >= 1 && size <= kImageAreaSize) {
            ch341->fw_path.set(path);
            log_loaded_image(path, "local");
            set_firmware_loaded("FW:Local");
            return;
        }
    }
    reset_fw_state();
}

void MyGUI::update_callback() {
    if (busy()) return;
    ch341->command.store(kCommandUpdate, std::memory_order_release);
    ch341Command = kCommandUpdate;
}
