// probe, read, update and restore. They drive the programmer record `ch341` as the window does:
// the presence checks of the worker's tick, the flash module's reads, and the update through
// the programmer worker's mailbox. Only the reads and the restore run on this thread, and only
// while no worker runs.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <numeric>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "Catalogue.h"
#include "Commands.h"
#include "Progress.h"
#include "Readers.h"
#include "WholeFile.h"
#include "ch341_wrapper.h"
#include "close_signals.h"
#include "flash.h"
#include "platform.h"

namespace fs = std::filesystem;

namespace {

constexpr char kBackupFolder[] = "Data/Backup";
// The programmer worker's own pause between two presence ticks.
constexpr int kPresenceTickMs = 100;
// How often the percent of a running update is looked at.
constexpr int kProgressPollMs = 20;
// The flash module reads in 4 KiB frames; reading one frame a call costs nothing more and lets
// the progress move.
constexpr size_t kReadStep = 4096;

bool present(const ch341_class& dev) {
    return dev.dev_connected.load(std::memory_order_relaxed) == 1 &&
           dev.flash_connected.load(std::memory_order_relaxed) == 1;
}

// Binds the record `ch341` and runs the worker's presence checks on it, tick after tick for up
// to --wait seconds, until the adapter and an accepted flash are both there.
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
        if (present(dev) || !dev.dll || std::chrono::steady_clock::now() >= deadline) return dev;
        platform::sleep_ms(kPresenceTickMs);
    }
}

// kExitDone when the adapter and an accepted flash are there; else says which is missing.
int require_present(ch341_class& dev, const Options& options) {
    if (present(dev)) return kExitDone;
    if (!dev.dll) {
        report_error("no adapter library at %s (missing, not loadable, or without the four CH341 functions)",
                     dev.dll_path.c_str());
    } else if (dev.dev_connected.load(std::memory_order_relaxed) == 0) {
        report_error("no adapter found (waited %g s)", options.wait_seconds);
    } else {
        report_error("the flash answers with JEDEC id %06X, which is not an accepted one (waited %g s)",
                     static_cast<unsigned>(dev.jedec_id.load(std::memory_order_relaxed)), options.wait_seconds);
    }
    return kExitUsage;
}

// The VTX id map of the stored header ./Data/Github/common, in the header's order.
InsertionOrderedMap stored_target_ids() {
    FirmwareCatalogue catalogue;
    ParseCommonInfo(catalogue);
    return catalogue.vtx_id_list;
}

std::optional<int> model_target_id(const std::string& model) {
    const InsertionOrderedMap ids = stored_target_ids();
    if (const int* id = ids.find(model)) return *id;
    std::string known;
    for (const auto& [name, id] : ids.entries()) known += " " + name;
    report_error("no model %s in the stored VTX header ./Data/Github/common (its models:%s)", model.c_str(),
                 known.empty() ? " none" : known.c_str());
    return std::nullopt;
}

bool read_pass(ch341_class& dev, std::span<uint8_t> out, Progress& progress, const std::string& step) {
    for (size_t done = 0; done < out.size(); done += kReadStep) {
        progress.show(step, done, out.size());
        const size_t length = std::min(kReadStep, out.size() - done);
        if (flash_read_data(dev, static_cast<uint32_t>(done), out.subspan(done, length)) == 0) {
            progress.finish();
            report_error("%s: the adapter failed at 0x%06zX", step.c_str(), done);
            return false;
        }
    }
    progress.show(step, out.size(), out.size());
    return true;
}

// Reads `size` bytes from address 0 twice: the bytes when both reads went through and agree.
// One read could carry a loose clip's noise unseen; two that agree make that unlikely.
std::optional<std::vector<uint8_t>> read_twice(ch341_class& dev, size_t size, Progress& progress) {
    std::vector<uint8_t> first(size);
    std::vector<uint8_t> second(size);
    if (!read_pass(dev, first, progress, "read 1/2") || !read_pass(dev, second, progress, "read 2/2"))
        return std::nullopt;
    progress.finish();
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

bool write_bytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (out) return true;
    report_error("cannot write %s", path.string().c_str());
    return false;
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

// What an update erases, read twice into a new backup file; its path.
std::optional<fs::path> make_backup(ch341_class& dev, Progress& progress) {
    const auto bytes = read_twice(dev, kBackupSize, progress);
    if (!bytes) return std::nullopt;
    std::error_code error;
    fs::create_directories(kBackupFolder, error);
    const fs::path path = backup_path(dev.jedec_id.load(std::memory_order_relaxed));
    if (!write_bytes(path, *bytes)) return std::nullopt;
    return path;
}

// The update's steps, in order, from its percent as flash_update counts it: 0 until the pages
// are written, 1 to 50.5 while it writes them, 50 to 100.5 while it reads them back.
class UpdateProgress {
public:
    UpdateProgress(Progress& progress, size_t image_size) : progress_(progress), image_size_(image_size) {}

    void show(double percent) {
        const int step = percent < 1 ? 0 : percent < 51 ? 1 : 2;
        reach(step);
        const double step_percent = std::max(0.0, percent - (step == 0 ? 0 : step == 1 ? 1 : 51));
        progress_.show(kSteps[step], static_cast<size_t>(step_percent * 2 / 100 * static_cast<double>(image_size_)),
                       image_size_);
    }

    // Every step done.
    void complete() {
        reach(2);
        progress_.show(kSteps[2], image_size_, image_size_);
    }

private:
    // A step shorter than a poll still gets its line.
    void reach(int step) {
        for (; shown_step_ < step; ++shown_step_) {
            if (shown_step_ >= 0) progress_.show(kSteps[shown_step_], image_size_, image_size_);
            progress_.show(kSteps[shown_step_ + 1], 0, image_size_);
        }
    }

    static constexpr const char* kSteps[] = {"erase", "write", "verify"};
    Progress& progress_;
    size_t image_size_;
    int shown_step_ = -1;
};

// The window's update: the arguments into the record, then mailbox code 2 for the programmer
// worker, whose percent the progress follows until it clears the mailbox. 1 on success.
int run_update(ch341_class& dev, const fs::path& image, int target_id, Progress& progress) {
    std::error_code error;
    UpdateProgress steps(progress, static_cast<size_t>(fs::file_size(image, error)));
    dev.fw_path.set(image.string());
    dev.vtx_id.store(target_id, std::memory_order_relaxed);
    dev.command.store(kCommandUpdate, std::memory_order_release);
    std::thread worker(ch341ThreadProc);
    while (dev.command.load(std::memory_order_acquire) == kCommandUpdate) {
        steps.show(dev.percent.load(std::memory_order_relaxed));
        platform::sleep_ms(kProgressPollMs);
    }
    const int success = dev.success.load(std::memory_order_relaxed);
    dev.command.store(kCommandExit, std::memory_order_release);
    worker.join();
    if (success == 1) steps.complete();
    progress.finish();
    return success;
}

// A stop request that came while the flash was being changed was held back until here.
void note_held_stop_request() {
    if (take_close_request()) log_info("the stop request waited for the end of the operation");
}

std::string hex_id(int id) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%02X", id);
    return text;
}

}  // namespace

int probe_command(const Options& options) {
    ch341_class& dev = connect(options);
    const bool adapter = dev.dev_connected.load(std::memory_order_relaxed) == 1;
    const bool accepted = present(dev);
    nlohmann::json found = {{"adapter", adapter},      {"chip_version", nullptr}, {"jedec", nullptr},
                            {"accepted", accepted},    {"target_id", nullptr},    {"models", nlohmann::json::array()}};
    // What the presence checks of connect() received.
    char jedec[8] = "";
    if (adapter) {
        std::snprintf(jedec, sizeof jedec, "%06X", static_cast<unsigned>(dev.jedec_id.load(std::memory_order_relaxed)));
        found["chip_version"] = dev.chip_version.load(std::memory_order_relaxed);
        found["jedec"] = jedec;
    }
    if (accepted) {
        flash_read_vtx_id(dev);
        const int target_id = flash_received_target_id(dev);
        found["target_id"] = target_id;
        const InsertionOrderedMap ids = stored_target_ids();
        for (const auto& [name, id] : ids.entries()) {
            if (id == target_id) found["models"].push_back(name);
        }
    }
    if (options.json) {
        std::printf("%s\n", found.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    } else {
        if (!adapter) std::printf("adapter    absent\n");
        if (adapter) {
            std::printf("adapter    present, chip version %s\n", hex_id(found["chip_version"].get<int>()).c_str());
            std::printf("flash      %s, %s\n", jedec, accepted ? "accepted" : "not accepted");
        }
        if (accepted) {
            std::string models;
            for (const auto& name : found["models"]) models += " " + name.get<std::string>();
            std::printf("target id  %s\n", hex_id(found["target_id"].get<int>()).c_str());
            std::printf("models    %s\n", models.empty() ? " none in the stored VTX header" : models.c_str());
        }
    }
    std::fflush(stdout);
    return require_present(dev, options);
}

int read_command(const Options& options) {
    ch341_class& dev = connect(options);
    if (const int missing = require_present(dev, options)) return missing;
    Progress progress(options.quiet);
    const auto bytes = read_twice(dev, options.whole_flash ? kFlashSize : kBackupSize, progress);
    if (!bytes || !write_bytes(options.file, *bytes)) return kExitFailed;
    log_info("read: %zu bytes, both reads equal, into %s", bytes->size(), options.file.string().c_str());
    std::printf("%s\n", options.file.string().c_str());
    return kExitDone;
}

int update_command(const Options& options) {
    int target_id = options.target_id;
    if (!options.model.empty()) {
        const auto id = model_target_id(options.model);
        if (!id) return kExitUsage;
        target_id = *id;
    }
    ch341_class& dev = connect(options);
    if (const int missing = require_present(dev, options)) return missing;
    if (options.keep_target) {
        flash_read_vtx_id(dev);
        target_id = flash_received_target_id(dev);
    }
    log_info("update: %s with target id %s", options.image.string().c_str(), hex_id(target_id).c_str());
    // From here on the flash belongs to the operation: Ctrl+C and SIGTERM wait for its end.
    install_close_signals();
    Progress progress(options.quiet);
    std::optional<fs::path> backup;
    if (!options.no_backup) {
        backup = make_backup(dev, progress);
        if (!backup) {
            report_error("update: no backup could be made, so the flash was left as it was");
            std::printf("Update failed\n");
            return kExitFailed;
        }
        log_info("backup %s", backup->string().c_str());
    }
    const int success = run_update(dev, options.image, target_id, progress);
    note_held_stop_request();
    if (success == 1) {
        log_info("Update success");
        std::printf("Update success\n");
        return kExitDone;
    }
    if (backup) {
        report_error("Update failed: %s; nimbrel restore %s writes the flash back as it was",
                     dev.failure_reason.get().c_str(), backup->string().c_str());
    } else {
        report_error("Update failed: %s", dev.failure_reason.get().c_str());
    }
    std::printf("Update failed\n");
    return kExitFailed;
}

int restore_command(const Options& options) {
    const auto text = ReadWholeFile(options.backup.string());
    if (!text) {
        report_error("cannot read %s", options.backup.string().c_str());
        return kExitFailed;
    }
    ch341_class& dev = connect(options);
    if (const int missing = require_present(dev, options)) return missing;
    install_close_signals();
    log_info("restore: erasing, programming and verifying 0x000000-0x%06X from %s", kBackupSize - 1,
             options.backup.string().c_str());
    // A whole-flash read holds the backup's span at its start. A file that shrank since its size
    // was checked is taken as it is now, and refused for its size.
    const size_t taken = std::min(text->size(), static_cast<size_t>(kBackupSize));
    const std::vector<uint8_t> backup(text->begin(), text->begin() + static_cast<std::ptrdiff_t>(taken));
    const int success = flash_restore(dev, backup);
    note_held_stop_request();
    if (success == 1) {
        log_info("Restore success");
    } else {
        report_error("Restore failed: %s", dev.failure_reason.get().c_str());
    }
    std::printf(success == 1 ? "Restore success\n" : "Restore failed\n");
    return success == 1 ? kExitDone : kExitFailed;
}
