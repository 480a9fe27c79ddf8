#include "update.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>

#include "Escape.h"
#include "Log.h"
#include "Sha256.h"
#include "backup.h"
#include "ch341_wrapper.h"
#include "flash.h"
#include "page_batch.h"
#include "platform.h"
#include "protection.h"
#include "spi_clock.h"
#include "unfinished.h"

namespace {

// Progress before page p of a phase that starts at `base`: whole percent halved, plus one.
double progress(const ch341_class& dev, double base, int p) {
    const int q = 100 * p / dev.pageNum;
    return base + q / 2.0 + 1;
}

// The target id at 0x010000 must read back as it was programmed.
int verify_target(ch341_class& dev) {
    if (flash_step(dev, flash_read_frame(dev, kTargetIdAddress, 1) == 1, [] { return std::string("target id read-back"); }) == 0)
        return 0;
    const uint8_t read = flash_read_bytes(dev)[0];
    const uint8_t written = dev.programmed[kTargetIdAddress];
    if (read == written) return 1;
    return flash_fail(dev, format_text("target id at 0x%06X reads %02X, wrote %02X", kTargetIdAddress, read, written));
}

// What the update will erase, read twice and stored as a new backup file before anything is
// erased: a read that fails or differs, or a file that cannot be written, stops the update there.
// The backup goes into `record`.
int back_up(ch341_class& dev, UnfinishedUpdate& record) {
    const FlashRead read = flash_read_twice(dev, kBackupSize, [&](int pass, size_t done) {
        if (done == 0) {
            flash_set_stage(dev, pass == 1 ? UpdateStage::backup_read_1 : UpdateStage::backup_read_2);
            log_info("read %d/2: 0x000000-0x%06X (%d bytes)", pass, kBackupSize - 1, kBackupSize);
        }
        dev.stage_done.store(done, std::memory_order_relaxed);
        return flash_may_go_on(dev, false) == 1;
    });
    if (read.end == ReadEnd::stopped) return 0;  // said by flash_may_go_on
    if (read.end == ReadEnd::failed) {
        return flash_fail(dev,
                          format_text("what the update erases could not be read for a backup (read %d/2: %s), so nothing "
                                      "was erased",
                                      read.pass, read.reason.c_str()),
                          FlashOutcome::unreadable);
    }
    std::string reason;
    const auto stored =
        store_backup({dev.adapter_key.get(), dev.iIndex, dev.jedec_id.load(std::memory_order_relaxed)}, read.bytes, reason);
    if (!stored) return flash_fail(dev, "no backup could be stored, so nothing was erased: " + reason, FlashOutcome::no_backup);
    record.backup = platform::utf8_of(stored->path);
    record.backup_sha256 = stored->sha256;
    dev.backup_file.set(record.backup);
    dev.backup_sha256.set(stored->sha256);
    log_info("backup %s, SHA-256 %s", record.backup.c_str(), stored->sha256.c_str());
    return 1;
}

// The record of this update, stored before its first erase: 0, with nothing erased, when it
// cannot be, since a half-written flash would then go unsaid.
int note_update(ch341_class& dev, UnfinishedUpdate& record) {
    record.adapter = dev.adapter_key.get();
    record.choice = dev.choice;
    record.jedec = dev.jedec_id.load(std::memory_order_relaxed);
    std::string reason;
    if (note_unfinished(record, reason)) return 1;
    return flash_fail(dev, "no record of the update could be stored, so nothing was erased: " + reason, FlashOutcome::no_backup);
}

// The image that fw_path names, read whole into dev.image, its SHA-256 into `sha256`: 0, refused,
// when it cannot be read, does not fit or is not the one chosen (fw_sha256).
int load_image(ch341_class& dev, const std::string& path, std::string& sha256) {
    std::string error;
    const auto image = read_image_file(path, error);
    if (!image) return flash_fail(dev, format_text("image '%s' cannot be read: %s", path.c_str(), error.c_str()), FlashOutcome::refused);
    // Whether an erased image may go is for the front end to decide when it loads one.
    if (const std::string problem = image_problem(*image, true); !problem.empty())
        return flash_fail(dev, format_text("image '%s' %s", path.c_str(), problem.c_str()), FlashOutcome::refused);
    const std::string& bytes = image->bytes;
    sha256 = Sha256::of(bytes);
    if (const std::string expected = dev.fw_sha256.get(); !expected.empty() && sha256 != expected) {
        return flash_fail(dev,
                          format_text("image '%s' has SHA-256 %s, not %s: it changed after it was chosen", path.c_str(),
                                      sha256.c_str(), expected.c_str()),
                          FlashOutcome::refused);
    }
    dev.fw_full_size = static_cast<int>(bytes.size());
    dev.image.resize(bytes.size());
    std::transform(bytes.begin(), bytes.end(), dev.image.begin(),
                   [](char b) { return static_cast<int>(static_cast<unsigned char>(b)); });
    return 1;
}

// The flash holds one byte for the target id; anything else would go out as 0xFF, another
// model's id.
int check_target(ch341_class& dev, int target) {
    if (target < 0) {
        const std::string model = dev.target_model.get();
        return flash_fail(dev,
                          model.empty() ? std::string("the target id is unknown: pick a model that the VTX header lists")
                                        : "no target id is known for " + escaped(model),
                          FlashOutcome::refused);
    }
    if (target > 0xFF)
        return flash_fail(dev, format_text("target id %s is more than one byte", target_id_text(target).c_str()), FlashOutcome::refused);
    return 1;
}

}  // namespace

int flash_write_target(ch341_class& dev, std::span<const int> target) {
    return flash_step(dev, flash_program(dev, kTargetIdAddress, 1, target) == 1, [&] {
        return format_text("target id %s at 0x%06X", target_id_text(target.empty() ? -1 : target[0]).c_str(), kTargetIdAddress);
    });
}

int flash_write_file(ch341_class& dev) {
    dev.pageNum = (dev.fw_full_size + kPageSize - 1) >> 8;
    dev.percent.store(0, std::memory_order_relaxed);
    dev.write_crc = 0;  // the target id's byte does not belong to the image's sum
    std::vector<uint32_t> addresses;
    addresses.reserve(static_cast<size_t>(dev.pageNum));
    for (int p = 0; p < dev.pageNum; ++p) addresses.push_back(static_cast<uint32_t>(p * kPageSize));
    return flash_program_pages(
        dev, addresses, dev.image,
        [&](size_t p) { dev.percent.store(progress(dev, 0, static_cast<int>(p)), std::memory_order_relaxed); },
        [&] { return format_text("pages 0 to %d from 0x000000", dev.pageNum - 1); },
        [](uint32_t address) { return format_text("page %d at 0x%06X", static_cast<int>(address) / kPageSize, address); });
}

int flash_read_file(ch341_class& dev) {
    dev.percent.store(50, std::memory_order_relaxed);
    const size_t span = static_cast<size_t>(dev.pageNum) * kPageSize;
    const std::span<uint8_t> read_back(dev.read_back.data(), span);
    // A page a frame; a library that batches takes a 4 KiB step of them in one exchange.
    const int step = dev.batches() ? static_cast<int>(kReadFrameSize) / kPageSize : 1;
    for (int p = 0; p < dev.pageNum; p += step) {
        const int pages = std::min(step, dev.pageNum - p);
        // The value before the last page of the exchange: the last one stays, as page by page.
        dev.percent.store(progress(dev, 50, p + pages - 1), std::memory_order_relaxed);
        const auto address = static_cast<size_t>(p) * kPageSize;
        if (flash_step(dev, flash_read_data(dev, static_cast<uint32_t>(address), read_back.subspan(address, static_cast<size_t>(pages) * kPageSize), kPageSize) == 1,
                       [&] { return format_text("read-back of page %d at 0x%06zX", p, address); }) == 0)
            return 0;
    }
    const std::span<const uint8_t> programmed(dev.programmed.data(), span);
    const ByteDifference difference = flash_read_back_difference(dev, programmed, read_back, "");
    dev.read_crc = 0;
    for (const uint8_t byte : read_back) dev.read_crc = (dev.read_crc + byte) % 65536;
    const auto image_size = std::min(span, static_cast<size_t>(dev.fw_full_size));
    dev.read_back_sha256.set(Sha256::of(std::string_view(reinterpret_cast<const char*>(read_back.data()), image_size)));
    if (difference.none()) return 1;
    return flash_fail(dev, difference.read_back_text());
}

void flash_update(ch341_class& dev) {
    flash_begin(dev, "update");
    dev.read_back_sha256.set("");
    dev.backup_file.set("");
    flash_set_stage(dev, UpdateStage::checking);
    dev.backup_sha256.set("");
    const std::string path = dev.fw_path.get();
    UnfinishedUpdate record;
    record.started = platform::utc_time_text(std::chrono::system_clock::now(), "%Y-%m-%dT%H:%M:%S");
    record.image = path;
    const int target[] = {dev.vtx_id.load(std::memory_order_relaxed)};
    log_info("update: image '%s', target id %s", path.c_str(), target_id_text(target[0]).c_str());
    if (check_target(dev, target[0]) == 0 || load_image(dev, path, record.image_sha256) == 0) return;

    // A protected flash ignores erases and programs without a word: told before anything is read,
    // and again right before the first erase.
    if (dev.backup_before_update.load(std::memory_order_relaxed)) {
        if (!(flash_still_answers(dev) && flash_check_writable(dev) && back_up(dev, record))) return;
    }
    if (flash_ready_to_erase(dev) == 0 || note_update(dev, record) == 0) return;
    flash_set_stage(dev, UpdateStage::erasing);
    // The exchanges with the adapter that the pages and the read-back took, for the log.
    long write_exchanges = 0;
    long read_back_exchanges = 0;
    const auto counted = [&](long& count, auto step) {
        const long before = dev.exchanges;
        const int done = step();
        count = dev.exchanges - before;
        return done;
    };
    if (!(flash_erase(dev) && flash_write_target(dev, target) &&
          (flash_set_stage(dev, UpdateStage::writing), counted(write_exchanges, [&] { return flash_write_file(dev); })) &&
          (flash_set_stage(dev, UpdateStage::verifying), counted(read_back_exchanges, [&] { return flash_read_file(dev); })) &&
          verify_target(dev))) {
        flash_log_status_after_failure(dev);
        return;
    }
    if (dev.write_crc != dev.read_crc) {
        flash_fail(dev, format_text("sums differ: wrote %04X, read %04X", dev.write_crc, dev.read_crc));
        return;
    }
    dev.success.store(1, std::memory_order_relaxed);
    log_info("update succeeded: %d bytes in %d pages (written in %ld exchanges with the adapter, read back in %ld), sum "
             "%04X, read back SHA-256 %s",
             dev.fw_full_size, dev.pageNum, write_exchanges, read_back_exchanges, dev.read_crc,
             dev.read_back_sha256.get().c_str());
    forget_unfinished(record.adapter);
}
