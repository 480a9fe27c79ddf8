// Reading the flash for keeps: a read in 4 KiB frames with its progress, a read made twice so
// that a loose clip cannot pass its noise off as the flash's content, and the backup of what an
// update erases, stored as a new file in ./Data/Backup/ for a restore to write back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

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
};

// Reads `size` bytes from address 0 once.
FlashRead flash_read_once(ch341_class& dev, size_t size, const ReadProgress& progress);
// Reads `size` bytes from address 0 twice; whole only when both reads went through and agree.
FlashRead flash_read_twice(ch341_class& dev, size_t size, const ReadProgress& progress);

// The folder of the backups, below the working folder.
inline constexpr char kBackupFolder[] = "./Data/Backup";

// Stores `bytes` as a new file ./Data/Backup/<UTC time>-<JEDEC id>.bin (-adapter<N>.bin at the
// end for an adapter past the first), never in the place of another file; its path, or nothing
// with the reason in `reason`.
std::optional<std::filesystem::path> store_backup(int jedec, int adapter, const std::vector<uint8_t>& bytes,
                                                  std::string& reason);

// What a restore writes from a file made by a backup, `nimbrel read` (the same span) or a read of
// the whole flash (whose first bytes are that span): the span, or nothing with the reason.
std::optional<std::vector<uint8_t>> backup_span(const std::string& file_bytes, std::string& reason);
