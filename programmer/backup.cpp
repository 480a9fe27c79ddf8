#include "backup.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <span>
#include <system_error>

#include "Log.h"
#include "ReplacingFile.h"
#include "flash.h"
#include "image.h"

namespace fs = std::filesystem;

namespace {

// `pass` of a read into `out`: false with the reason when a transfer failed, or when stopped.
ReadEnd read_pass(ch341_class& dev, std::span<uint8_t> out, int pass, const ReadProgress& progress,
                  std::string& reason) {
    // Each frame is also a moment to stop or to show progress.
    for (size_t done = 0; done < out.size(); done += kReadFrameSize) {
        if (progress && !progress(pass, done)) return ReadEnd::stopped;
        const size_t length = std::min(kReadFrameSize, out.size() - done);
        if (flash_read_data(dev, static_cast<uint32_t>(done), out.subspan(done, length)) == 0) {
            reason = format_text("the adapter failed at 0x%06zX", done);
            return ReadEnd::failed;
        }
    }
    if (progress && !progress(pass, out.size())) return ReadEnd::stopped;
    return ReadEnd::whole;
}

// ./Data/Backup/<UTC time>-<JEDEC id>.bin: listed in the order they were made, and saying which
// flash they came from. Milliseconds keep two quick updates apart; adapters past the first add
// their index, since clips on a bench start at the same moment.
fs::path backup_path(int jedec, int adapter) {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm utc{};
#if defined(_WIN32)
    gmtime_s(&utc, &seconds);
#else
    gmtime_r(&seconds, &utc);
#endif
    char time_text[32];
    std::strftime(time_text, sizeof time_text, "%Y%m%dT%H%M%S", &utc);
    char name[80];
    std::snprintf(name, sizeof name, "%s.%03dZ-%06X%s.bin", time_text, static_cast<int>(millis), jedec & 0xFFFFFF,
                  adapter == 0 ? "" : ("-adapter" + std::to_string(adapter)).c_str());
    return fs::absolute(fs::path(kBackupFolder) / name).lexically_normal();
}

}  // namespace

FlashRead flash_read_once(ch341_class& dev, size_t size, const ReadProgress& progress) {
    FlashRead read;
    read.bytes.resize(size);
    read.end = read_pass(dev, read.bytes, 1, progress, read.reason);
    return read;
}

FlashRead flash_read_twice(ch341_class& dev, size_t size, const ReadProgress& progress) {
    FlashRead first = flash_read_once(dev, size, progress);
    if (first.end != ReadEnd::whole) return first;
    std::vector<uint8_t> second(size);
    first.pass = 2;
    first.end = read_pass(dev, second, 2, progress, first.reason);
    if (first.end != ReadEnd::whole) return first;
    const ByteDifference differ = compare_bytes(first.bytes, second);
    if (!differ.none()) {
        first.end = ReadEnd::failed;
        first.reason = format_text("the two reads differ in %zu byte%s, the first at 0x%06zX: the clip does not hold steadily",
                                   differ.count, differ.count == 1 ? "" : "s", differ.first);
    }
    return first;
}

std::optional<fs::path> store_backup(int jedec, int adapter, const std::vector<uint8_t>& bytes, std::string& reason) {
    std::error_code error;
    fs::create_directories(kBackupFolder, error);
    const fs::path path = backup_path(jedec, adapter);
    // A new file only: a backup never replaces another, whatever its name.
    ReplacingFile file(path);
    if (!file.write(bytes.data(), bytes.size()) || !file.commit_new()) {
        reason = "cannot write the backup: " + file.error();
        return std::nullopt;
    }
    return path;
}

std::optional<std::vector<uint8_t>> backup_span(const std::string& file_bytes, std::string& reason) {
    if (file_bytes.size() != static_cast<size_t>(kBackupSize) && file_bytes.size() != static_cast<size_t>(kFlashSize)) {
        reason = format_text("a backup holds %d bytes (or the whole flash's %d), not %zu", kBackupSize, kFlashSize,
                             file_bytes.size());
        return std::nullopt;
    }
    return std::vector<uint8_t>(file_bytes.begin(), file_bytes.begin() + kBackupSize);
}
