#include "restore.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "Log.h"
#include "ShellQuote.h"
#include "WholeFile.h"
#include "backup.h"
#include "ch341_wrapper.h"
#include "flash.h"
#include "operation.h"
#include "page_batch.h"
#include "platform.h"
#include "unfinished.h"

int flash_restore(ch341_class& dev, std::span<const uint8_t> backup) {
    flash_begin(dev, "restore");
    if (backup.size() != static_cast<size_t>(kBackupSize))
        return flash_fail(dev, format_text("a backup holds %d bytes, not %zu", kBackupSize, backup.size()), FlashOutcome::refused);
    if (flash_ready_to_erase(dev) == 0 || flash_erase(dev) == 0) return 0;
    // The pages go out from the update's image elements.
    const std::vector<int> elements(backup.begin(), backup.end());
    const std::span<const int> whole(elements);
    // The bar: the pages in its first half, the read-back in its second.
    const auto share = [](size_t done) { return 50.0 * static_cast<double>(done) / kBackupSize; };
    // An erased page already reads 0xFF: programming it would only cost time.
    std::vector<uint32_t> pages;
    for (size_t address = 0; address < whole.size(); address += kPageSize) {
        const auto page = whole.subspan(address, kPageSize);
        if (!std::all_of(page.begin(), page.end(), [](int byte) { return byte == 0xFF; })) pages.push_back(static_cast<uint32_t>(address));
    }
    if (flash_program_pages(
            dev, pages, whole, [&](size_t at) { dev.percent.store(share(pages[at]), std::memory_order_relaxed); },
            [&] { return format_text("restore of %zu pages", pages.size()); },
            [](uint32_t address) { return format_text("restore of page %u at 0x%06X", address / kPageSize, address); }) == 0)
        return 0;
    FlashRead read = flash_read_once(dev, backup.size(), [&](int, size_t done) {
        dev.percent.store(50 + share(done), std::memory_order_relaxed);
        return true;
    });
    if (read.end != ReadEnd::whole) return flash_fail(dev, "restore read-back: " + read.reason);
    const ByteDifference difference = flash_read_back_difference(dev, backup, read.bytes, "restore ");
    if (difference.none()) return 1;
    return flash_fail(dev, "restore " + difference.read_back_text());
}

int flash_restore_backup(ch341_class& dev, std::span<const uint8_t> backup, const std::string& name) {
    log_info("restore: erasing, programming and verifying 0x000000-0x%06X from %s", kBackupSize - 1, name.c_str());
    if (flash_restore(dev, backup) == 0) return 0;
    dev.success.store(1, std::memory_order_relaxed);
    log_info("Restore success");
    forget_unfinished(dev.adapter_key.get());
    return 1;
}

void flash_restore_file(ch341_class& dev) {
    const std::string path = dev.restore_file.get();
    const auto text = ReadWholeFile(platform::path_from_utf8(path));
    std::string reason = format_text("cannot read the backup %s", path.c_str());
    const auto span = text ? backup_span(*text, reason) : std::nullopt;
    if (span) {
        reason = restore_refusal(platform::path_from_utf8(path), *text, dev.adapter_key.get(), dev.iIndex,
                                 dev.jedec_id.load(std::memory_order_relaxed), false);
        if (reason.empty()) {
            flash_restore_backup(dev, *span, path);
            return;
        }
    }
    flash_begin(dev, "restore");
    flash_fail(dev, reason, FlashOutcome::refused);
}

std::string restore_command_text(const AdapterChoice& choice, const std::string& backup) {
    std::vector<std::string> words = {"nimbrel", "restore", backup};
    const std::vector<std::string> adapter = choice.naming_options();
    words.insert(words.end(), adapter.begin(), adapter.end());
    return shell_command(words);
}
