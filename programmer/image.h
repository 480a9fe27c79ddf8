// The flash layout an update produces and the rules an image must meet, and how two runs of
// bytes differ: what the update, the restore and the front ends hold an image and a read-back to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

// The image area, 0x000000 to 0x00FFFF: the largest image an update writes. The target id
// byte sits right after it, alone at the start of the next 4 KiB sector.
inline constexpr int kImageAreaSize = 0x10000;
inline constexpr uint32_t kTargetIdAddress = 0x010000;
// Both accepted parts hold 8 Mbit.
inline constexpr int kFlashSize = 1 << 20;
// What an update erases, and so what a backup holds: the image area and the whole 4 KiB sector
// of the target id, 0x000000 to 0x010FFF.
inline constexpr int kBackupSize = kTargetIdAddress + 0x1000;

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

// How bytes read compare with the bytes expected at the same addresses: how many differ, and the
// first of them.
struct ByteDifference {
    size_t count = 0;
    size_t first = 0;  // offset of the first differing byte, when there is one
    uint8_t expected = 0;
    uint8_t found = 0;
    bool none() const { return count == 0; }
    // "3 bytes differ, the first at 0x000010: expected 5A, found 5B".
    std::string text() const;
    // A read-back's: "read-back differs at 0x000010: wrote 5A, read 5B; 3 bytes differ".
    std::string read_back_text() const;
};
// The two runs must be of one length.
ByteDifference compare_bytes(std::span<const uint8_t> expected, std::span<const uint8_t> found);
