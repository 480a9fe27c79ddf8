// SPI NOR flash commands and the firmware update procedure: every opcode and flash address of
// the programmer lives here; the adapter link below only moves bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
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

// The image area, 0x000000 to 0x00FFFF: the largest image an update writes. The target id
// byte sits right after it, alone at the start of the next 4 KiB sector.
inline constexpr int kImageAreaSize = 0x10000;
inline constexpr uint32_t kTargetIdAddress = 0x010000;

// Status register 1 as the last flash_read_status received it; bit 0 is BUSY.
extern int flash_status_reg1;
// Page count of the image being written.
extern int pageNum;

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

// Reads out.size() bytes from `address` on, in frames of up to 4 KiB. 1 when every transfer
// went through, else 0 (out then holds what came before the failure, and 0xFF past it).
int flash_read_data(ch341_class& dev, uint32_t address, std::span<uint8_t> out);

// What an update erases, and so what a backup holds: the image area and the whole 4 KiB sector
// of the target id, 0x000000 to 0x010FFF.
inline constexpr int kBackupSize = kTargetIdAddress + 0x1000;

// The span of an accepted (1 MiB) flash that the block-protect bits of status register 1 keep
// from programs and erases: first and last address; nothing when none is protected.
struct ProtectedSpan {
    uint32_t first = 0;
    uint32_t last = 0;
};
std::optional<ProtectedSpan> flash_protected_span(int status1);
// Whether `span` reaches into 0x000000-0x010FFF, which an update and a restore erase and write.
inline bool flash_span_blocks_update(const ProtectedSpan& span) { return span.first < static_cast<uint32_t>(kBackupSize); }
// Bits 2 to 6 of status register 1: BP0-BP2, TB and SEC.
inline constexpr int kStatusProtectBits = 0x7C;
// Reads status register 1 and tells whether the protection keeps any byte of 0x000000-0x010FFF,
// which an update and a restore erase and write: 1 when it does not; 0, with the reason as the
// failure (the status, and that nimbrel unprotect clears it), when it does or the read failed.
int flash_check_writable(ch341_class& dev);
// Writes status register 1 (06, then 01 and the value) and waits for the write to end. 1 when the
// transfers went through and the wait ended.
int flash_write_status(ch341_class& dev, int status1);
// Writes a backup of kBackupSize bytes back: erases both areas as the update does, programs
// every page that is not all 0xFF, then reads all of it back. 1 when every transfer went
// through, every busy wait ended and every byte reads back as in the backup; 0 at once for a
// backup of another size.
int flash_restore(ch341_class& dev, std::span<const uint8_t> backup);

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
// success. It sends nothing when the image cannot be read whole or does not fit the image area.
void flash_update(ch341_class& dev);

// How long flash_wait_busy polls before giving up; returns the bound it replaces. Tests shorten
// it; the program keeps the default.
std::chrono::milliseconds flash_set_busy_limit(std::chrono::milliseconds limit);
