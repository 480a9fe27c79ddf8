/*
 * Gives the flash commands a connected programmer record, checked input and guarded access to the
 * flash. A command calls connect() first, which fills the shared global record ch341, and then
 * require_present(), which turns the state the presence checks left there into an exit status or
 * an error. Images and target ids are checked before they are compared or written, and flash reads
 * go through read_flash(), which drives the progress bar and polls for a stop request. Failures
 * come back as an empty optional or a negative id, already reported; a stop during a read comes
 * back empty without a report, so callers ask stopped_untouched() afterwards.
 */
#include "FlashAccess.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>

#include "AdapterLibrary.h"
#include "Readers.h"
#include "backup.h"
#include "WholeFile.h"
#include "close_signals.h"
#include "flash.h"
#include "platform.h"
#include "restore.h"

namespace fs = std::filesystem;

namespace {

// The programmer worker's own pause between two presence ticks.
constexpr int kPresenceTickMs = 100;

bool present(const ch341_class& dev) {
    return dev.dev_connected.load(std::memory_order_relaxed) == 1 &&
           dev.flash_connected.load(std::memory_order_relaxed) == 1;
}

// Lets through only 0 to 0xFF, because later steps take a negative id as "none given" and narrow
// the rest to one byte: 0x100 would be compared as 0x00.
std::optional<int> model_target_id(const std::string& model) {
    const InsertionOrderedMap ids = stored_target_ids();
    if (const int* id = ids.find(model)) {
        if (*id >= 0 && *id <= 0xFF) return *id;
        report_error("model %s has target id %s in the stored VTX header ./Data/Github/common, which is more than one byte",
                     model.c_str(), target_id_text(*id).c_str());
        return std::nullopt;
    }
    // Each name brings its own leading space, which is why the message has none after "its
    // models:".
    std::string known;
    for (const auto& [name, id] : ids.entries()) known += " " + name;
    report_error("no model '%s' in the stored VTX header ./Data/Github/common (its models:%s)", model.c_str(),
                 known.empty() ? " none" : known.c_str());
    return std::nullopt;
}

// Where adapter `dev` is not found: which adapters the library has, as it describes them ("its
// adapters: 0 CH341A at USB port 1-1, 2 simulated"). None is opened for it, so one that another
// process is writing through is left alone; the maker's library describes none.
std::string adapters_there_are(const ch341_class& dev) {
    // describe is an optional entry of the library, so it is tested before the loop calls through
    // it.
    if (dev.dll->describe == nullptr) return "; nimbrel adapters lists those there are";
    std::string named;
    for (int index = 0; index < static_cast<int>(kMostAdapters); ++index) {
        if (const auto description = describe_adapter(*dev.dll, index))
            named += format_text(", %d %s", index, adapter_place_text(description->kind, description->port, description->name).c_str());
    }
    // Each entry was added with ", " in front, so substr(2) drops the first separator; the empty
    // case has to return before that.
    if (named.empty()) return "; the library sees no adapter";
    return format_text("; the library has no adapter %d that can be opened; its adapters: %s", dev.iIndex,
                       named.substr(2).c_str());
}

}  // namespace

// Replaces the record in the global ch341, so a reference kept from an earlier call is no longer
// valid. Returning does not mean success: the caller still has to ask require_present().
ch341_class& connect(const Options& options) {
    ch341.emplace(options.adapter);
    ch341_class& dev = *ch341;
    // A steady clock keeps the wait right when the system time is changed, and the double keeps
    // fractions of a second.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(options.wait_seconds);
    for (;;) {
        dev.dev_connect();
        flash_connect(dev);
        // The deadline is tested after the checks, so a wait of 0 still gets one full round, and
        // 0.25 s gets rounds at about 0, 100, 200 and 300 ms. A missing library or a lock error
        // ends the wait at once; an adapter held by another process does not, as it may be
        // released in time.
        if (present(dev) || !dev.dll || !dev.lock_error.get().empty() || close_requested() ||
            std::chrono::steady_clock::now() >= deadline)
            return dev;
        platform::sleep_ms(kPresenceTickMs);
    }
}

void report_library_error(const ch341_class& dev, const Options& options) {
    std::error_code error;
    // A library that was named, or a default file that exists, failed for its own reason, so a
    // hint on where to find one would mislead. The error_code overload keeps exists() from
    // throwing.
    if (!options.adapter.library.empty() || fs::exists(platform::path_from_utf8(dev.dll_path.get()), error)) {
        report_logged_error(dev.dll_error.get());
        return;
    }
#if defined(_WIN32)
    // The downloads bring no adapter library into dll\: the maker's goes there.
    const std::string hint = "put the maker's library there (dll\\README.txt says which), or name one with --library PATH";
#else
    std::string names;
    for (const InstalledLibrary& installed : installed_libraries())
        names += ", " + installed.name + " (" + platform::utf8_of(installed.path) + ")";
    const std::string hint = names.empty() ? "put one there, or name one with --library PATH"
                                           : "put one there, or name one with --library: " + names.substr(2) + " or a PATH";
#endif
    // Only the hint is new to the log; the error itself was logged at binding, so the joined text
    // goes out through report_logged_error().
    log_error("%s", hint.c_str());
    report_logged_error(dev.dll_error.get() + "; " + hint);
}

std::optional<UnfinishedUpdate> say_unfinished_update(const ch341_class& dev) {
    auto update = find_unfinished(dev.adapter_key.get());
    if (update) report_warning(unfinished_text(*update));
    return update;
}

// Absent facts become JSON null rather than an empty string: a negative jedec gives null, while
// 0x1234 gives "001234". The restore command needs a backup to name, so it is null without one.
nlohmann::json unfinished_json(const std::optional<UnfinishedUpdate>& update) {
    if (!update) return nullptr;
    return {{"adapter", update->adapter},
            {"index", update->choice.index},
            {"jedec", text_or_null(update->jedec < 0 ? "" : format_text("%06X", static_cast<unsigned>(update->jedec)))},
            {"started", text_or_null(update->started)},
            {"image", text_or_null(update->image)},
            {"image_sha256", text_or_null(update->image_sha256)},
            {"backup", text_or_null(update->backup)},
            {"backup_sha256", text_or_null(update->backup_sha256)},
            {"restore_command",
             update->backup.empty() ? nlohmann::json() : nlohmann::json(restore_command_text(update->choice, update->backup))},
            {"record", platform::utf8_of(fs::absolute(unfinished_path(update->adapter)).lexically_normal())},
            {"text", unfinished_text(*update)}};
}

bool stopped_untouched() {
    if (!close_requested()) return false;
    report_error("stopped; the flash was not touched");
    return true;
}

// The tests run from the earliest cause to the latest: a stop request, then the lock, the library,
// the adapter and last the flash id. A later state means little when an earlier step failed, so
// keep this order. Callers treat any nonzero result as an exit status, which relies on kExitDone
// being 0.
int require_present(ch341_class& dev, const Options& options) {
    if (stopped_untouched()) return kExitStopped;
    if (present(dev)) return kExitDone;
    if (const std::string holder = dev.lock_holder.get(); !holder.empty()) {
        report_error("the adapter is in use by %s (waited %g s)", holder.c_str(), options.wait_seconds);
    } else if (const std::string lock_error = dev.lock_error.get(); !lock_error.empty()) {
        // The presence check logged it already.
        report_logged_error(lock_error);
    } else if (!dev.dll) {
        report_library_error(dev, options);
    } else if (dev.dev_connected.load(std::memory_order_relaxed) == 0) {
        report_error("adapter not found (waited %g s)%s", options.wait_seconds, adapters_there_are(dev).c_str());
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

// Parses the stored header anew on each call; an empty map shows up in model_target_id() as "its
// models: none".
InsertionOrderedMap stored_target_ids() {
    FirmwareCatalogue catalogue;
    ParseCommonInfo(catalogue);
    return catalogue.vtx_id_list;
}

// Three results to keep apart: empty is an error already reported, -1 is no id asked for, and 0 or
// more is the id. A model given takes precedence over a numeric id.
std::optional<int> chosen_target_id(const Options& options) {
    if (options.model_given) return model_target_id(options.model);
    return options.target_id;
}

std::optional<std::string> read_named_file(const fs::path& path, const char* what) {
    auto text = ReadWholeFile(path);
    if (!text) report_error("cannot read the %s %s: %s", what, platform::utf8_of(path).c_str(), std::strerror(errno));
    return text;
}

std::optional<LoadedImage> read_image(const Options& options, Report& report, ImageUse use) {
    const std::string path = platform::utf8_of(options.image);
    std::string error;
    auto image = read_image_file(path, error);
    if (!image) {
        report_error("cannot read the image %s: %s", path.c_str(), error.c_str());
        return std::nullopt;
    }
    // The fields are set before the checks below, so the report describes a refused image too.
    std::string digest = set_image_fields(report, path, image->bytes);
    // The window's rule: an erased image only for verify, or with --force.
    const bool erased_allowed = use != ImageUse::write || options.force;
    if (const std::string problem = image_problem(*image, erased_allowed); !problem.empty()) {
        // The second image_problem() call asks whether blankness is the only obstacle. An all-0xFF
        // image passes once erased images are allowed, so --force is suggested; an oversized one
        // still fails, so it is not.
        report_error("the image %s %s%s", path.c_str(), problem.c_str(),
                     erased_allowed || !image_problem(*image, true).empty() ? "" : "; --force writes it all the same");
        return std::nullopt;
    }
    if (!options.sha256.empty()) {
        if (digest != options.sha256) {
            report_error("the image %s has SHA-256 %s, not %s", path.c_str(), digest.c_str(), options.sha256.c_str());
            return std::nullopt;
        }
    }
    return LoadedImage{std::move(image->bytes), std::move(digest)};
}

// `size` must be above 0, since the step's text prints size - 1 as the last address; `times`
// selects a single read for 1 and the double read for any other value.
std::optional<std::vector<uint8_t>> read_flash(ch341_class& dev, size_t size, int times, Progress& progress,
                                               const char* step) {
    // One step on the bar a read, a stop request ending it between two frames.
    const auto step_name = [&](int pass) { return times == 1 ? std::string(step) : format_text("%s %d/%d", step, pass, times); };
    const ReadProgress shown = [&](int pass, size_t done) {
        // A count of 0 marks the start of a pass, so each pass opens its own step. For 0x10000
        // bytes the text reads "0x000000-0x00FFFF (65536 bytes)".
        if (done == 0) {
            const std::string name = step_name(pass);
            progress.begin(name, format_text("%s: 0x000000-0x%06zX (%zu bytes)", name.c_str(), size - 1, size), size);
        }
        // Returning false makes the flash module end the read. The bar is closed first, so that
        // the caller's message does not land on it.
        if (close_requested()) {
            progress.finish();
            return false;
        }
        progress.advance(done);
        return true;
    };
    FlashRead read = times == 1 ? flash_read_once(dev, size, shown) : flash_read_twice(dev, size, shown);
    if (read.end == ReadEnd::failed) {
        progress.finish();
        report_error("%s: %s", step_name(read.pass).c_str(), read.reason.c_str());
    }
    // Covers a stopped read as well, which is left unreported here for the caller to tell from a
    // failure.
    if (read.end != ReadEnd::whole) return std::nullopt;
    return std::move(read.bytes);
}

std::optional<ByteDifference> compare_with_flash(ch341_class& dev, const std::string& image, int target_id,
                                                 Progress& progress) {
    // What an update leaves: the image, then the erased rest of the block.
    std::vector<uint8_t> expected(kImageAreaSize, 0xFF);
    // The image must fit the image area, as this copy has no bound of its own; read_image() has
    // refused larger ones.
    std::copy(image.begin(), image.end(), expected.begin());
    auto read = read_flash(dev, kImageAreaSize, 1, progress, "verify");
    if (!read) return std::nullopt;
    std::vector<uint8_t>& found = *read;
    static_assert(kTargetIdAddress == kImageAreaSize, "the target id's offset is its address");
    // With a negative id only the image area is compared. Otherwise one byte is appended to both
    // sides, after the read has succeeded, so their lengths stay equal and the id sits at index
    // 0x010000.
    if (target_id >= 0) {
        const int stored = read_target_id(dev);
        if (stored < 0) return std::nullopt;
        expected.push_back(static_cast<uint8_t>(target_id));
        found.push_back(static_cast<uint8_t>(stored));
    }
    return compare_bytes(expected, found);
}

// `operation` must have joined its threads before it returns, because the hook is cleared and the
// record's flags are read right after it.
int holding_stop_requests(const std::function<int()>& operation, ch341_class* erasing) {
    // Static storage lets the hook below use the text without capturing it, and keeps the pointer
    // valid for as long as it is announced.
    static constexpr char kNotice[] =
        "\nnimbrel: stop requested; the flash is being written, so this finishes first (a half-written flash "
        "would not start)\n";
    if (erasing == nullptr) {
        announce_held_close_requests(kNotice);
    } else {
        erasing->may_go_on = [](bool first_erase) {
            // Tested before the notice is set up, so a request that came before the first erase
            // ends the operation instead of being held.
            if (close_requested()) return false;
            if (first_erase) announce_held_close_requests(kNotice);
            return true;
        };
    }
    const int result = operation();
    announce_held_close_requests(nullptr);
    if (erasing != nullptr) {
        // The record outlives this call, so the hook is removed lest a later operation run with
        // it.
        erasing->may_go_on = nullptr;
        // The request is left pending here, since the caller's stopped_untouched() has to find it
        // to end with the stopped status.
        if (erasing->stopped_before_erase.load(std::memory_order_relaxed)) return result;
    }
    // Here the flash may have been changed, so the request is used up and the command ends with
    // the operation's own result.
    if (take_close_request()) log_info("the stop request waited for the end of the operation");
    return result;
}
