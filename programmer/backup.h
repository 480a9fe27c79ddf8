// Reading the flash for keeps: a read in 4 KiB frames with its progress, a read made twice so
// that a loose clip cannot pass its noise off as the flash's content, and the backup of what an
// update erases, stored as a new file in ./Data/Backup/ for a restore to write back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "image.h"

class ch341_class;

// Told before each frame of a read and once when it is whole: which read it is (1 or 2 of
// flash_read_twice, 1 of flash_read_once) and how many of its bytes have come. False stops it.
using ReadProgress = std::function<bool(int pass, size_t done)>;

// How a read ended: whole, cut off by a failed transfer (or two reads that differ), or stopped
// by its progress.
enum class ReadEnd { whole, failed, stopped };

struct FlashRead {
    ReadEnd end = ReadEnd::whole;
    std::vector<uint8_t> bytes;  // `size` bytes from address 0 when whole
    std::string reason;          // what went wrong, when it failed
    int pass = 1;                // the read it ended in
    // It failed for what a clock the clip does not carry reads: two reads that went through and
    // differ, or an id between them that is neither the flash's nor nothing.
    bool differed = false;
};

// Reads `size` bytes from address 0 once.
FlashRead flash_read_once(ch341_class& dev, size_t size, const ReadProgress& progress);
// Reads `size` bytes from address 0 twice; whole only when both reads went through and agree.
// Two reads that differ step the SPI clock down (spi_clock.h) and are read again, until two agree
// or the clock can step no more.
FlashRead flash_read_twice(ch341_class& dev, size_t size, const ReadProgress& progress);
// How a read of `read_back.size()` bytes from address 0 differs from `expected`. A clock the
// clip does not carry reads wrong: where they differ, the SPI clock goes a rung down and the
// bytes are read twice there, as flash_read_twice; two that agree stand in `read_back` and are
// compared again (the step down says why: `prefix` and the first difference's read_back_text).
// Where the clock cannot step down, or those reads fail, the first read stands.
ByteDifference flash_read_back_difference(ch341_class& dev, std::span<const uint8_t> expected, std::span<uint8_t> read_back,
                                          const char* prefix);

// The folder of the backups, below the working folder.
inline constexpr char kBackupFolder[] = "./Data/Backup";

// Where a backup came from, as the record beside it keeps it with its SHA-256.
struct BackupOrigin {
    std::string adapter;  // the adapter's key (ch341_class::adapter_key)
    int index = 0;        // its index in its library
    int jedec = -1;       // the flash's JEDEC id
};
struct StoredBackup {
    std::filesystem::path path;
    std::string sha256;
};

// The record beside a backup file: "<file>.record", key=value lines (adapter, index, jedec, size,
// sha256, made).
std::filesystem::path backup_record_path(const std::filesystem::path& backup);

// Stores `bytes` as a new file ./Data/Backup/<UTC time>-<JEDEC id>.bin (-adapter<N>.bin at the
// end for an adapter past the first), never in the place of another file, and its record beside
// it, both on the disk before it returns; the file and its SHA-256, or nothing with the reason in
// `reason`.
std::optional<StoredBackup> store_backup(const BackupOrigin& origin, const std::vector<uint8_t>& bytes, std::string& reason);

// Why the backup file `backup`, whose bytes are `file_bytes`, must not be written back by the
// adapter `adapter` (its key; `index` in its library) onto the flash `jedec`: its bytes are not
// those its record keeps the SHA-256 of, or (unless `adapter_named`, the operator's word for the
// adapter) its record names another adapter or another flash. "" when it may go back, a file
// without a record (nimbrel read's) included.
std::string restore_refusal(const std::filesystem::path& backup, std::string_view file_bytes, const std::string& adapter,
                            int index, int jedec, bool adapter_named);

// What a restore writes from a file made by a backup, `nimbrel read` (the same span) or a read of
// the whole flash (whose first bytes are that span): the span, or nothing with the reason.
std::optional<std::vector<uint8_t>> backup_span(const std::string& file_bytes, std::string& reason);
