// What an update and a restore share, the two operations that change the flash: how one begins
// and how it fails, the last looks before its first erase, and the erase step both make.
#pragma once

#include <string>

class ch341_class;

// How the last update or restore ended, for a caller that must know whether the flash was
// touched: a restore is offered, and a script told to run one, only after `touched`.
enum class FlashOutcome : int {
    succeeded = 0,
    refused,         // the image or the target id would not do: nothing was sent
    write_protected, // the flash's protection covers what it would erase: nothing was erased
    unreadable,      // a read before the first erase failed, or two reads differed: nothing erased
    no_backup,       // the backup could not be stored: nothing was erased
    stopped,         // a stop request came before the first erase: nothing was erased
    touched,         // it failed after the first erase: the flash may differ from before
};

// Where a running update is, for a front end that shows its steps; the window's bar follows
// percent alone.
enum class UpdateStage : int { checking, backup_read_1, backup_read_2, erasing, writing, verifying };

// An update or a restore (`name`, as its failures call it) begins: nothing done yet.
void flash_begin(ch341_class& dev, const char* name);
// Ends the running update or restore: logs `reason` as its failure and keeps it, with `outcome`,
// for the window and the command line. Returns 0, for the caller to return in turn.
int flash_fail(ch341_class& dev, const std::string& reason, FlashOutcome outcome = FlashOutcome::touched);
// One step of an operation: 1 when it went through (`done`); else 0, failed with the step's name
// and why (the busy wait's reason when it gave one). The name is only made then, so a page that
// goes through costs no allocation.
template <typename Name>
int flash_step(ch341_class& dev, bool done, Name name);
// flash_step's failure: fails the operation with `name` and the reason.
int flash_step_failed(ch341_class& dev, const std::string& name);
// The stage a running update is at.
void flash_set_stage(ch341_class& dev, UpdateStage now);

// A moment before the first erase (`first_erase`: the last one) where an operation can still
// stop with the flash as it was: 0, failed as stopped, when the record's may_go_on says so.
int flash_may_go_on(ch341_class& dev, bool first_erase);
// Whether the flash still answers with an accepted id: a clip that came loose reads FF (or 00)
// everywhere, its status registers then say nothing is protected, and two reads of it agree. 0,
// failed as unreadable, when it does not.
int flash_still_answers(ch341_class& dev);
// The last looks before the first erase: the flash still there, its protection, a stop request.
int flash_ready_to_erase(ch341_class& dev);

// The erase step of an update and a restore: the 64 KiB block at 0 and the 4 KiB sector of the
// target id, each after a write enable, waited for and disabled.
int flash_erase(ch341_class& dev);
// What flash_erase erases, in words: "64 KiB block at 0x000000, 4 KiB sector at 0x010000".
std::string flash_erase_text();

template <typename Name>
int flash_step(ch341_class& dev, bool done, Name name) {
    return done ? 1 : flash_step_failed(dev, name());
}
