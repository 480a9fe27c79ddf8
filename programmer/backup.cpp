#include "backup.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <span>
#include <system_error>

#include "Log.h"
#include "RecordFile.h"
#include "ReplacingFile.h"
#include "Sha256.h"
#include "ch341_wrapper.h"
#include "flash.h"
#include "platform.h"
#include "image.h"
#include "spi_clock.h"

namespace fs = std::filesystem;

namespace {

// A library that batches moves this much of a read in one exchange, which is also the step of
// its progress and its stop requests; the others a frame an exchange.
constexpr size_t kBatchedReadStep = 15 * kReadFrameSize;

// `pass` of a read into `out`; failed with the reason when a transfer failed or the flash no longer
// answered with `watched_id` after a frame (when it is not negative); `garbled` set when its id
// read neither the flash's nor nothing, as at a clock the clip does not carry.
ReadEnd read_pass(ch341_class& dev, std::span<uint8_t> out, int pass, const ReadProgress& progress, int watched_id,
                  std::string& reason, bool& garbled) {
    const size_t step = dev.batches() ? kBatchedReadStep : kReadFrameSize;
    std::vector<int> ids;
    // Each step is also a moment to stop or to show progress.
    for (size_t done = 0; done < out.size(); done += step) {
        if (progress && !progress(pass, done)) return ReadEnd::stopped;
        const size_t length = std::min(step, out.size() - done);
        ids.clear();
        if (flash_read_watched(dev, static_cast<uint32_t>(done), out.subspan(done, length), kReadFrameSize,
                               watched_id < 0 ? nullptr : &ids) == 0) {
            reason = format_text("the adapter failed at 0x%06zX", done);
            return ReadEnd::failed;
        }
        for (size_t k = 0; k < ids.size(); ++k) {
            if (ids[k] == watched_id) continue;
            const size_t after = std::min(done + (k + 1) * kReadFrameSize, done + length) - 1;
            // Some other id than nothing: the clip missed bits, as the bytes read with it may have.
            if (!flash_id_says_nothing(ids[k])) {
                reason = format_text("after 0x%06zX the JEDEC id read %06X, not %06X", after, static_cast<unsigned>(ids[k]),
                                     static_cast<unsigned>(watched_id));
                garbled = true;
                return ReadEnd::failed;
            }
            reason = format_text("the flash did not answer throughout: after 0x%06zX its JEDEC id read %06X, not %06X, so "
                                 "the bytes before may be the noise of a loose clip",
                                 after, static_cast<unsigned>(ids[k]), static_cast<unsigned>(watched_id));
            return ReadEnd::failed;
        }
    }
    if (progress && !progress(pass, out.size())) return ReadEnd::stopped;
    return ReadEnd::whole;
}

// ./Data/Backup/<UTC time>-<JEDEC id>.bin: listed in the order they were made, and saying which
// flash they came from. Milliseconds keep two quick updates apart; adapters past the first add
// their index, since clips on a bench start at the same moment.
fs::path backup_path(std::chrono::system_clock::time_point made, int jedec, int adapter) {
    char name[80];
    std::snprintf(name, sizeof name, "%s-%06X%s.bin", platform::utc_time_text(made, "%Y%m%dT%H%M%S").c_str(),
                  jedec & 0xFFFFFF, adapter == 0 ? "" : ("-adapter" + std::to_string(adapter)).c_str());
    return fs::absolute(fs::path(kBackupFolder) / name).lexically_normal();
}

std::string jedec_text(int jedec) {
    return jedec < 0 ? std::string("unknown") : format_text("%06X", static_cast<unsigned>(jedec));
}

// Both reads at the clock the adapter runs at now.
FlashRead read_twice_at_this_clock(ch341_class& dev, size_t size, const ReadProgress& progress) {
    FlashRead first;
    // A clip that comes loose reads FF, and two reads of nothing agree: the flash must answer
    // with its id before the reads and after every frame of both. On a CH341A a JEDEC frame costs
    // a round trip of its own, about 2 ms against the 25 ms of a 4 KiB frame.
    int id = 0;
    if (flash_read_settled_id(dev, id) == 0 || !accepted_jedec_id(id)) {
        first.end = ReadEnd::failed;
        first.reason = format_text("no accepted flash answers before the read (JEDEC id %06X)", static_cast<unsigned>(id));
        return first;
    }
    first.bytes.resize(size);
    first.end = read_pass(dev, first.bytes, 1, progress, id, first.reason, first.differed);
    if (first.end != ReadEnd::whole) return first;
    std::vector<uint8_t> second(size);
    first.pass = 2;
    first.end = read_pass(dev, second, 2, progress, id, first.reason, first.differed);
    if (first.end != ReadEnd::whole) return first;
    const ByteDifference differ = compare_bytes(first.bytes, second);
    if (!differ.none()) {
        first.end = ReadEnd::failed;
        first.differed = true;
        first.reason = format_text("the two reads differ in %zu byte%s, the first at 0x%06zX: the clip does not hold steadily",
                                   differ.count, differ.count == 1 ? "" : "s", differ.first);
    }
    return first;
}

}  // namespace

FlashRead flash_read_once(ch341_class& dev, size_t size, const ReadProgress& progress) {
    FlashRead read;
    read.bytes.resize(size);
    read.end = read_pass(dev, read.bytes, 1, progress, -1, read.reason, read.differed);
    return read;
}

FlashRead flash_read_twice(ch341_class& dev, size_t size, const ReadProgress& progress) {
    for (;;) {
        FlashRead read = read_twice_at_this_clock(dev, size, progress);
        // Reads that differ at a clock the clip does not carry agree at a slower one.
        if (read.end != ReadEnd::failed || !read.differed || !spi_clock_step_down(dev, read.reason)) return read;
    }
}

ByteDifference flash_read_back_difference(ch341_class& dev, std::span<const uint8_t> expected, std::span<uint8_t> read_back,
                                          const char* prefix) {
    const ByteDifference difference = compare_bytes(expected, read_back);
    if (difference.none() || !spi_clock_step_down(dev, prefix + difference.read_back_text())) return difference;
    const FlashRead again = flash_read_twice(dev, read_back.size(), nullptr);
    if (again.end != ReadEnd::whole) return difference;
    std::copy(again.bytes.begin(), again.bytes.end(), read_back.begin());
    return compare_bytes(expected, read_back);
}

fs::path backup_record_path(const fs::path& backup) {
    fs::path record = backup;
    record += ".record";
    return record;
}

std::optional<StoredBackup> store_backup(const BackupOrigin& origin, const std::vector<uint8_t>& bytes, std::string& reason) {
    if (!make_folders_durably(kBackupFolder, reason)) return std::nullopt;
    const auto made = std::chrono::system_clock::now();
    StoredBackup stored{backup_path(made, origin.jedec, origin.index),
                        Sha256::of(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))};
    // A new file only: a backup never replaces another, whatever its name.
    ReplacingFile file(stored.path);
    if (!file.write(bytes.data(), bytes.size()) || !file.commit_new()) {
        reason = "cannot write the backup: " + file.error();
        return std::nullopt;
    }
    Record record;
    record.add("adapter", origin.adapter);
    record.add("index", std::to_string(origin.index));
    record.add("jedec", jedec_text(origin.jedec));
    record.add("size", std::to_string(bytes.size()));
    record.add("sha256", stored.sha256);
    record.add("made", platform::utc_time_text(made, "%Y-%m-%dT%H:%M:%S"));
    constexpr char kSays[] = "the backup beside this file: the adapter and the flash it came from, and its SHA-256";
    if (!record.store(backup_record_path(stored.path), kSays, reason)) {
        reason = "cannot write the backup's record: " + reason;
        // A backup that cannot say where it came from is not one to offer.
        std::error_code ignored;
        fs::remove(stored.path, ignored);
        return std::nullopt;
    }
    return stored;
}

std::string restore_refusal(const fs::path& backup, std::string_view file_bytes, const std::string& adapter, int index,
                            int jedec, bool adapter_named) {
    const auto record = Record::load(backup_record_path(backup));
    // A file of nimbrel read carries no record: it goes back as it is.
    if (!record) return {};
    const std::string name = platform::utf8_of(backup);
    const std::string digest = Sha256::of(file_bytes);
    if (const std::string kept = record->value("sha256"); kept != digest) {
        return format_text("the backup %s has SHA-256 %s, not the %s of its record %s: it changed after it was made, so it "
                           "is not written back",
                           name.c_str(), digest.c_str(), kept.empty() ? "(none)" : kept.c_str(),
                           platform::utf8_of(backup_record_path(backup)).c_str());
    }
    if (adapter_named) return {};
    const std::string made_on = record->value("adapter");
    const std::string made_of = record->value("jedec");
    const std::string here = format_text("adapter %d (%s) with flash %s on it", index, adapter.c_str(), jedec_text(jedec).c_str());
    if (made_on != adapter) {
        return format_text("the backup %s was made on adapter %s (%s) of flash %s, and this is %s: --adapter names the "
                           "adapter to write it back to (--adapter %s, where it came from)",
                           name.c_str(), record->value("index").c_str(), made_on.c_str(), made_of.c_str(), here.c_str(),
                           record->value("index").c_str());
    }
    if (made_of != jedec_text(jedec)) {
        return format_text("the backup %s was made of flash %s, and this is %s: another board; --adapter %d writes it "
                           "there all the same",
                           name.c_str(), made_of.c_str(), here.c_str(), index);
    }
    return {};
}

std::optional<std::vector<uint8_t>> backup_span(const std::string& file_bytes, std::string& reason) {
    if (file_bytes.size() != static_cast<size_t>(kBackupSize) && file_bytes.size() != static_cast<size_t>(kFlashSize)) {
        reason = format_text("a backup holds %d bytes (or the whole flash's %d), not %zu", kBackupSize, kFlashSize,
                             file_bytes.size());
        return std::nullopt;
    }
    return std::vector<uint8_t>(file_bytes.begin(), file_bytes.begin() + kBackupSize);
}
