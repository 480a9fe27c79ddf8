#include "FlashAccess.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <numeric>

#include "Readers.h"
#include "ReplacingFile.h"
#include "Sha256.h"
#include "WholeFile.h"
#include "close_signals.h"
#include "flash.h"
#include "platform.h"

namespace fs = std::filesystem;

namespace {

constexpr char kBackupFolder[] = "Data/Backup";
// The programmer worker's own pause between two presence ticks.
constexpr int kPresenceTickMs = 100;
// The flash module reads in 4 KiB frames; reading one frame a call costs nothing more and lets
// the progress move.
constexpr size_t kReadStep = 4096;

bool present(const ch341_class& dev) {
    return dev.dev_connected.load(std::memory_order_relaxed) == 1 &&
           dev.flash_connected.load(std::memory_order_relaxed) == 1;
}

std::optional<int> model_target_id(const std::string& model) {
    const InsertionOrderedMap ids = stored_target_ids();
    if (const int* id = ids.find(model)) {
        if (*id >= 0 && *id <= 0xFF) return *id;
        report_error("model %s has target id %s in the stored VTX header ./Data/Github/common, which is more than one byte",
                     model.c_str(), target_id_text(*id).c_str());
        return std::nullopt;
    }
    std::string known;
    for (const auto& [name, id] : ids.entries()) known += " " + name;
    report_error("no model '%s' in the stored VTX header ./Data/Github/common (its models:%s)", model.c_str(),
                 known.empty() ? " none" : known.c_str());
    return std::nullopt;
}

// ./Data/Backup/<UTC time>-<JEDEC id>.bin: listed in the order they were made, and saying which
// flash they came from. Milliseconds keep two quick updates apart.
fs::path backup_path(int jedec) {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    char time_text[32];
    // std::gmtime's buffer is shared, but no other thread runs yet.
    std::strftime(time_text, sizeof time_text, "%Y%m%dT%H%M%S", std::gmtime(&seconds));
    char name[64];
    std::snprintf(name, sizeof name, "%s.%03dZ-%06X.bin", time_text, static_cast<int>(millis), jedec);
    return fs::absolute(fs::path(kBackupFolder) / name);
}

}  // namespace

ch341_class& connect(const Options& options) {
    if (options.library.empty()) {
        ch341.emplace();
    } else {
        ch341.emplace(options.library);
    }
    ch341_class& dev = *ch341;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(options.wait_seconds);
    for (;;) {
        dev.dev_connect();
        flash_connect(dev);
        if (present(dev) || !dev.dll || close_requested() || std::chrono::steady_clock::now() >= deadline) return dev;
        platform::sleep_ms(kPresenceTickMs);
    }
}

bool stopped_untouched() {
    if (!close_requested()) return false;
    report_error("stopped; the flash was not touched");
    return true;
}

int require_present(ch341_class& dev, const Options& options) {
    if (stopped_untouched()) return kExitStopped;
    if (present(dev)) return kExitDone;
    if (const std::string holder = dev.lock_holder.get(); !holder.empty()) {
        report_error("the adapter is in use by %s (waited %g s)", holder.c_str(), options.wait_seconds);
    } else if (!dev.dll) {
        // Binding logged it already.
        report_logged_error(dev.dll_error);
    } else if (dev.dev_connected.load(std::memory_order_relaxed) == 0) {
        report_error("adapter not found (waited %g s)", options.wait_seconds);
    } else {
        report_error("the flash answers with JEDEC id %06X, which is not an accepted one (waited %g s)",
                     static_cast<unsigned>(dev.jedec_id.load(std::memory_order_relaxed)), options.wait_seconds);
    }
    return kExitNoAdapter;
}

int read_target_id(ch341_class& dev) {
    // A failed read leaves in the buffer what went out, not the flash's byte.
    if (flash_read_vtx_id(dev) == 1) return flash_received_target_id(dev);
    report_error("the target id at 0x%06X could not be read: the adapter reported a failed transfer", kTargetIdAddress);
    return -1;
}

InsertionOrderedMap stored_target_ids() {
    FirmwareCatalogue catalogue;
    ParseCommonInfo(catalogue);
    return catalogue.vtx_id_list;
}

std::optional<int> chosen_target_id(const Options& options) {
    if (options.model_given) return model_target_id(options.model);
    return options.target_id;
}

std::optional<std::string> read_named_file(const fs::path& path, const char* what) {
    auto text = ReadWholeFile(path);
    if (!text) report_error("cannot read the %s %s: %s", what, platform::utf8_of(path).c_str(), std::strerror(errno));
    return text;
}

std::optional<std::string> read_image(const Options& options, Report& report) {
    auto image = read_named_file(options.image, "image");
    if (!image) return std::nullopt;
    set_image_fields(report, platform::utf8_of(options.image), *image);
    if (image->empty() || image->size() > kImageAreaSize) {
        report_error("the image %s has %zu bytes; an image has 1 to %d", platform::utf8_of(options.image).c_str(), image->size(),
                     kImageAreaSize);
        return std::nullopt;
    }
    if (!options.sha256.empty()) {
        const std::string actual = Sha256::of(*image);
        if (actual != options.sha256) {
            report_error("the image %s has SHA-256 %s, not %s", platform::utf8_of(options.image).c_str(), actual.c_str(),
                         options.sha256.c_str());
            return std::nullopt;
        }
    }
    return image;
}

bool read_pass(ch341_class& dev, std::span<uint8_t> out, Progress& progress, const std::string& step) {
    progress.begin(step, format_text("%s: 0x000000-0x%06zX (%zu bytes)", step.c_str(), out.size() - 1, out.size()),
                   out.size());
    for (size_t done = 0; done < out.size(); done += kReadStep) {
        if (close_requested()) {
            progress.finish();
            return false;
        }
        progress.advance(done);
        const size_t length = std::min(kReadStep, out.size() - done);
        if (flash_read_data(dev, static_cast<uint32_t>(done), out.subspan(done, length)) == 0) {
            progress.finish();
            report_error("%s: the adapter failed at 0x%06zX", step.c_str(), done);
            return false;
        }
    }
    progress.advance(out.size());
    progress.finish();
    return true;
}

std::optional<std::vector<uint8_t>> read_twice(ch341_class& dev, size_t size, Progress& progress) {
    std::vector<uint8_t> first(size);
    std::vector<uint8_t> second(size);
    if (!read_pass(dev, first, progress, "read 1/2") || !read_pass(dev, second, progress, "read 2/2"))
        return std::nullopt;
    const auto differ = std::mismatch(first.begin(), first.end(), second.begin());
    if (differ.first != first.end()) {
        const size_t count = std::transform_reduce(first.begin(), first.end(), second.begin(), size_t{0},
                                                   std::plus<>(), std::not_equal_to<>());
        report_error("the two reads differ in %zu bytes, the first at 0x%06zX: the clip does not hold steadily",
                     count, static_cast<size_t>(differ.first - first.begin()));
        return std::nullopt;
    }
    return first;
}

std::string Comparison::text() const {
    if (equal()) return "the flash holds the image and its target id";
    return format_text("%zu byte%s differ%s, the first at 0x%06zX: expected %02X, found %02X", differences,
                       differences == 1 ? "" : "s", differences == 1 ? "s" : "", first, expected, found);
}

std::optional<Comparison> compare_with_flash(ch341_class& dev, const std::string& image, int target_id,
                                             Progress& progress) {
    // What an update leaves: the image, then the erased rest of the block.
    std::vector<uint8_t> expected(kImageAreaSize, 0xFF);
    std::copy(image.begin(), image.end(), expected.begin());
    std::vector<uint8_t> found(kImageAreaSize);
    if (!read_pass(dev, found, progress, "verify")) return std::nullopt;
    if (target_id >= 0) {
        const int stored = read_target_id(dev);
        if (stored < 0) return std::nullopt;
        expected.push_back(static_cast<uint8_t>(target_id));
        found.push_back(static_cast<uint8_t>(stored));
    }
    Comparison comparison;
    for (size_t i = 0; i < expected.size(); ++i) {
        if (expected[i] == found[i]) continue;
        if (comparison.differences++ == 0) {
            // The target id's byte comes after the image area, at its own address.
            comparison.first = i < static_cast<size_t>(kImageAreaSize) ? i : kTargetIdAddress;
            comparison.expected = expected[i];
            comparison.found = found[i];
        }
    }
    return comparison;
}

std::optional<fs::path> write_backup(const ch341_class& dev, const std::vector<uint8_t>& bytes) {
    std::error_code error;
    fs::create_directories(kBackupFolder, error);
    const fs::path path = backup_path(dev.jedec_id.load(std::memory_order_relaxed));
    // A new file only: a backup never replaces another, whatever its name.
    ReplacingFile file(path);
    if (!file.write(bytes.data(), bytes.size()) || !file.commit_new()) {
        report_error("cannot write the backup: %s", file.error().c_str());
        return std::nullopt;
    }
    return path;
}

int holding_stop_requests(const std::function<int()>& operation, ch341_class* erasing) {
    static constexpr char kNotice[] =
        "\nnimbrel: stop requested; the flash is being written, so this finishes first (a half-written flash "
        "would not start)\n";
    if (erasing == nullptr) {
        announce_held_close_requests(kNotice);
    } else {
        erasing->may_erase = [] {
            if (close_requested()) return false;
            announce_held_close_requests(kNotice);
            return true;
        };
    }
    const int result = operation();
    announce_held_close_requests(nullptr);
    if (erasing != nullptr) {
        erasing->may_erase = nullptr;
        if (erasing->stopped_before_erase.load(std::memory_order_relaxed)) return result;
    }
    if (take_close_request()) log_info("the stop request waited for the end of the operation");
    return result;
}
