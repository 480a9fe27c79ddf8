// SPI NOR flash commands and the firmware update procedure: every opcode and flash address of
// the programmer lives here and, for the status registers' protection, in protection.h; the
// adapter link below only moves bytes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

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

// The image area, 0x000000 to 0x00FFFF: the largest image an update writes. The target id
// byte sits right after it, alone at the start of the next 4 KiB sector.
inline constexpr int kImageAreaSize = 0x10000;
inline constexpr uint32_t kTargetIdAddress = 0x010000;
// Both accepted parts hold 8 Mbit.
inline constexpr int kFlashSize = 1 << 20;

// Where a running update is, for a front end that shows its steps; the window's bar follows
// percent alone.
enum class UpdateStage : int { checking, backup_read_1, backup_read_2, erasing, writing, verifying };

// Status register 1 as the last flash_read_status received it.
extern int flash_status_reg1;
// Its bit 0, BUSY: an erase, a program or a status write is running.
inline constexpr int kStatusBusy = 0x01;
// Page count of the image being written.
extern int pageNum;

// An image file as the update and the front ends read it: its bytes, but never more than one
// past the image area, and its whole size.
struct ImageFile {
    std::string bytes;
    std::uintmax_t size = 0;
};
// Nothing, with the reason in `error`, when the file cannot be read.
std::optional<ImageFile> read_image_file(const std::string& path, std::string& error);
// Why `image` will not do, in words that follow its name ("is empty"); "" when it will. An image
// has 1 to 65536 bytes and, unless `erased_allowed`, is not all 0xFF.
std::string image_problem(const ImageFile& image, bool erased_allowed = false);

// A target id as the log and the command line write ids: "0x21"; "unknown" for a negative one
// (a read that failed).
std::string target_id_text(int id);

// The JEDEC id (manufacturer, memory type, capacity) from one 9F frame.
int flash_read_id(ch341_class& dev);
// Whether a JEDEC id is one of the two parts a VTX carries: EF4014 or 5E6014.
bool accepted_jedec_id(int id);
// The flash presence check of every worker tick: sets flash_connected from the JEDEC id, and
// pauses 0.5 s after a probe that found no accepted flash while none was present.
void flash_connect(ch341_class& dev);
// One read frame at the target id's address; the reply stays in iobuffer. 1 when the adapter
// reported the transfer done, else 0 (the buffer then holds what went out, not the flash's id).
int flash_read_vtx_id(ch341_class& dev);
// The target id as the last flash_read_vtx_id received it, 0 to 255.
int flash_received_target_id(const ch341_class& dev);

// Each command is one framed transfer and returns its result: 1 when the adapter reported
// the transfer done, 0 when it did not (an adapter pulled out, for instance).
int flash_send(ch341_class& dev, std::initializer_list<uint8_t> bytes);  // the reply stays in iobuffer
int flash_write_enable(ch341_class& dev);
int flash_write_disable(ch341_class& dev);
int flash_erase_block64(ch341_class& dev);
int flash_earse_section(ch341_class& dev, uint32_t addr);
int flash_read_status(ch341_class& dev);
// Polls the status until BUSY clears: 1 then; 0 when a status read failed or the flash was
// still busy when the bound (flash_set_busy_limit) ran out.
int flash_wait_busy(ch341_class& dev);
// Programs `len` bytes from baseAddress on; a byte that `firmware` lacks, or whose element is
// not 0 to 255, goes out as 0xFF. Adds every byte sent to write_crc.
int flash_write_page(ch341_class& dev, uint32_t baseAddress, int len, std::span<const int> firmware);

// Reads outside the update move 4 KiB a frame: one adapter round trip per 4 KiB instead of per page.
inline constexpr size_t kReadFrameSize = 4096;
// Reads out.size() bytes from `address` on, in frames of up to kReadFrameSize. 1 when every
// transfer went through, else 0 (out then holds what came before the failure, and 0xFF past it).
int flash_read_data(ch341_class& dev, uint32_t address, std::span<uint8_t> out);

// What an update erases, and so what a backup holds: the image area and the whole 4 KiB sector
// of the target id, 0x000000 to 0x010FFF.
inline constexpr int kBackupSize = kTargetIdAddress + 0x1000;

// Ends the running update or restore: logs `reason` as its failure and keeps it, with `outcome`,
// for the window and the command line. Returns 0, for the caller to return in turn.
int flash_fail(ch341_class& dev, const std::string& reason, FlashOutcome outcome = FlashOutcome::touched);
// Writes a backup of kBackupSize bytes back: erases both areas as the update does, programs
// every page that is not all 0xFF, then reads all of it back, with percent from 0 to 100. 1 when
// every transfer went through, every busy wait ended and every byte reads back as in the backup;
// 0 at once for a backup of another size.
int flash_restore(ch341_class& dev, std::span<const uint8_t> backup);
// Writes back the span of a backup file (backup_span) by flash_restore: success, and the log's
// lines of it, naming the file `name`. 1 on success.
int flash_restore_backup(ch341_class& dev, std::span<const uint8_t> backup, const std::string& name);
// The restore for mailbox code 3: the backup file named by restore_file, read whole, its span
// written back by flash_restore_backup.
void flash_restore_file(ch341_class& dev);

// What flash_erase erases, in words: "64 KiB block at 0x000000, 4 KiB sector at 0x010000".
std::string flash_erase_text();

// The four step groups of the update. Each returns 1 when all of its transfers went through
// and every busy wait ended; flash_read_file also needs every byte read back to be the one
// programmed there. Both file steps work on the image that flash_update has loaded.
int flash_erase(ch341_class& dev);
int flash_write_target(ch341_class& dev, std::span<const int> target);
int flash_write_file(ch341_class& dev);
int flash_read_file(ch341_class& dev);

// The whole update for mailbox code 2: sets fw_full_size, percent, write_crc, read_crc and
// success. It sends nothing when the image cannot be read whole, does not fit the image area or
// has another SHA-256 than fw_sha256. Before the first erase it checks the protection and, when
// backup_before_update is set, reads what it will erase twice and stores it (backup_file); a
// read that fails or differs, or a backup that cannot be stored, stops it with nothing erased.
void flash_update(ch341_class& dev);

// How long flash_wait_busy polls before giving up; returns the bound it replaces. Tests shorten
// it; the program keeps the default.
std::chrono::milliseconds flash_set_busy_limit(std::chrono::milliseconds limit);
