// The record of an update while it may leave a half-written flash: stored in
// ./Data/Unfinished/<adapter key>.record right before its first erase, removed once an update on
// that adapter has read back what it wrote or a restore there has succeeded. Killed, unplugged or
// failed in between, the update leaves it behind, and the next program on that adapter says so:
// a half-written board reads like any other until its VTX will not start.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "AdapterChoice.h"

inline constexpr char kUnfinishedFolder[] = "./Data/Unfinished";

struct UnfinishedUpdate {
    std::string adapter;  // its key, ch341_class::adapter_key
    AdapterChoice choice;  // index, library, port and baud as the update had them
    int jedec = -1;
    std::string backup;  // the backup of the flash before it, "" when it made none (--no-backup)
    std::string backup_sha256;
    std::string image;
    std::string image_sha256;
    std::string started;  // UTC, "2027-01-02T03:48:49.404Z"
};

// The record of adapter `adapter` (its key).
std::filesystem::path unfinished_path(const std::string& adapter);
// Stores the record, on the disk before it returns; false with the reason in `reason`.
bool note_unfinished(const UnfinishedUpdate& update, std::string& reason);
// The record of adapter `adapter`, when there is one.
std::optional<UnfinishedUpdate> find_unfinished(const std::string& adapter);
// Removes the record of adapter `adapter`, when there is one, and logs it.
void forget_unfinished(const std::string& adapter);

// "the last update on this adapter did not end in success: it started at ..., writing ...; the
// backup of the flash before it is ...: nimbrel restore ... puts it back".
std::string unfinished_text(const UnfinishedUpdate& update);
