// The restore: a backup of what an update erases, written back and read back byte for byte; the
// "Restore" of a failed update's message box (mailbox code 3) and nimbrel restore.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "AdapterChoice.h"

class ch341_class;

// Writes a backup of kBackupSize bytes back: erases both areas as the update does, programs
// every page that is not all 0xFF, then reads all of it back, with percent from 0 to 100. 1 when
// every transfer went through, every busy wait ended and every byte reads back as in the backup;
// 0 at once for a backup of another size.
int flash_restore(ch341_class& dev, std::span<const uint8_t> backup);
// Writes back the span of a backup file (backup_span) by flash_restore: success, and the log's
// lines of it, naming the file `name`; a success also ends the record of an unfinished update on
// the adapter. 1 on success.
int flash_restore_backup(ch341_class& dev, std::span<const uint8_t> backup, const std::string& name);
// The restore for mailbox code 3: the backup file named by restore_file, read whole, its span
// written back by flash_restore_backup unless restore_refusal refuses it for this adapter.
void flash_restore_file(ch341_class& dev);

// The command that writes `backup` back onto the adapter `choice` names, quoted for this
// platform's shell: "nimbrel restore '/srv/my bench/Data/Backup/....bin' --adapter 2".
std::string restore_command_text(const AdapterChoice& choice, const std::string& backup);
