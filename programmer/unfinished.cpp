#include "unfinished.h"

#include <cstdlib>
#include <system_error>

#include "Log.h"
#include "RecordFile.h"
#include "ReplacingFile.h"
#include "platform.h"
#include "restore.h"

namespace fs = std::filesystem;

fs::path unfinished_path(const std::string& adapter) { return fs::path(kUnfinishedFolder) / (adapter + ".record"); }

bool note_unfinished(const UnfinishedUpdate& update, std::string& reason) {
    if (!make_folders_durably(kUnfinishedFolder, reason)) return false;
    Record record;
    record.add("adapter", update.adapter);
    record.add("index", std::to_string(update.choice.index));
    record.add("library", update.choice.library);
    record.add("port", update.choice.port);
    record.add("baud", update.choice.baud > 0 ? std::to_string(update.choice.baud) : std::string());
    record.add("jedec", update.jedec < 0 ? std::string() : format_text("%06X", static_cast<unsigned>(update.jedec)));
    record.add("backup", update.backup);
    record.add("backup_sha256", update.backup_sha256);
    record.add("image", update.image);
    record.add("image_sha256", update.image_sha256);
    record.add("started", update.started);
    return record.store(unfinished_path(update.adapter),
                        "an update on this adapter that has not read back what it wrote: the flash may be half-written",
                        reason);
}

std::optional<UnfinishedUpdate> find_unfinished(const std::string& adapter) {
    if (adapter.empty()) return std::nullopt;
    const auto record = Record::load(unfinished_path(adapter));
    if (!record) return std::nullopt;
    UnfinishedUpdate update;
    update.adapter = adapter;
    update.choice.index = std::atoi(record->value("index").c_str());
    update.choice.library = record->value("library");
    update.choice.port = record->value("port");
    update.choice.baud = std::atol(record->value("baud").c_str());
    const std::string jedec = record->value("jedec");
    update.jedec = jedec.empty() ? -1 : static_cast<int>(std::strtol(jedec.c_str(), nullptr, 16));
    update.backup = record->value("backup");
    update.backup_sha256 = record->value("backup_sha256");
    update.image = record->value("image");
    update.image_sha256 = record->value("image_sha256");
    update.started = record->value("started");
    return update;
}

void forget_unfinished(const std::string& adapter) {
    if (adapter.empty()) return;
    std::error_code error;
    if (fs::remove(unfinished_path(adapter), error)) {
        log_info("the record of the unfinished update on this adapter is removed: the flash holds what was written");
    } else if (error) {
        log_error("cannot remove %s: %s", platform::utf8_of(unfinished_path(adapter)).c_str(), error.message().c_str());
    }
}

std::string unfinished_text(const UnfinishedUpdate& update) {
    const auto known = [](const std::string& text) { return text.empty() ? std::string("unknown") : text; };
    std::string text = "the last update on this adapter did not end in success: it started at " + known(update.started) +
                       ", writing " + known(update.image) + ", and the flash may be half-written; ";
    if (update.backup.empty()) return text + "it made no backup: update the board again";
    return text + "the backup of the flash before it is " + update.backup + ": " +
           restore_command_text(update.choice, update.backup) + " puts it back";
}
