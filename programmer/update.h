// The firmware update, mailbox code 2: the checks before it touches anything, the backup of what
// it erases, the erase, the target id, the image page by page, and the read-back that decides.
#pragma once

#include <span>

#include "operation.h"

class ch341_class;

// The four step groups of the update. Each returns 1 when all of its transfers went through
// and every busy wait ended; flash_read_file also needs every byte read back to be the one
// programmed there. Both file steps work on the image that flash_update has loaded. flash_erase
// is the restore's too (operation.h).
int flash_write_target(ch341_class& dev, std::span<const int> target);
int flash_write_file(ch341_class& dev);
int flash_read_file(ch341_class& dev);

// The whole update for mailbox code 2: sets fw_full_size, percent, write_crc, read_crc and
// success. It sends nothing when the image cannot be read whole, does not fit the image area or
// has another SHA-256 than fw_sha256. Before the first erase it checks the protection and, when
// backup_before_update is set, reads what it will erase twice and stores it (backup_file); a
// read that fails or differs, or a backup that cannot be stored, stops it with nothing erased.
// Right before the first erase it stores the record of an unfinished update (unfinished.h),
// which only its read-back matched removes.
void flash_update(ch341_class& dev);
