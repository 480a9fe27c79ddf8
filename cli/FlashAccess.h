// What the flash commands share: the programmer record bound and its presence checks run as the
// worker runs them, the reads in 4 KiB frames with their progress, the target id from the options
// or the stored VTX header, and stop requests while the flash is changed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Catalogue.h"
#include "Progress.h"
#include "Report.h"
#include "Session.h"
#include "ch341_wrapper.h"
#include "unfinished.h"

// Binds the record `ch341` to adapter --adapter and runs the worker's presence checks on it, tick
// after tick for up to --wait seconds, until the adapter and an accepted flash are both there
// (or a stop request, or a lock that cannot be opened).
ch341_class& connect(const Options& options);
// Reports why the library did not bind (binding logged it already); a missing ./dll/CH341DLL.DLL
// also with the installed libraries --library can name.
void report_library_error(const ch341_class& dev, const Options& options);
// kExitDone when the adapter and an accepted flash are there; else reports which is missing, or
// the stop request that came first, and returns the status to end with.
int require_present(ch341_class& dev, const Options& options);
// The record of an unfinished update on the adapter `dev` holds: said as a warning when there is
// one, for probe, update, verify and restore, and given as probe's JSON field unfinished_update.
std::optional<UnfinishedUpdate> say_unfinished_update(const ch341_class& dev);
nlohmann::json unfinished_json(const std::optional<UnfinishedUpdate>& update);
// Whether a stop request came while nothing has been touched yet; reports it.
bool stopped_untouched();

// The target id the flash holds, or -1 when the read failed (reported).
int read_target_id(ch341_class& dev);
// The VTX id map of the stored header ./Data/Github/common, in the header's order.
InsertionOrderedMap stored_target_ids();
// The target id that --model or --target-id names: -1 when neither is given, nothing (reported)
// when the model is unknown or its id is not one byte.
std::optional<int> chosen_target_id(const Options& options);

// What an image is read for. One to write must not be all 0xFF (image_problem) unless --force.
enum class ImageUse { compare, write };
// An image as the command line read it: its bytes and their SHA-256.
struct LoadedImage {
    std::string bytes;
    std::string sha256;
};
// The image named on the command line, read whole before anything else: nothing (reported) when
// it cannot be read, is empty, is larger than the image area, has another SHA-256 than --sha256,
// or is blank and to be written without --force.
std::optional<LoadedImage> read_image(const Options& options, Report& report, ImageUse use);
// A file named on the command line, read whole; nothing (reported) when it cannot be read.
std::optional<std::string> read_named_file(const std::filesystem::path& path, const char* what);

// Reads `size` bytes from address 0 `times` (1 or 2) times, each read a step of `progress` named
// `step` ("read 1/2"): the bytes when every read went through and they agree. Nothing when a
// read failed or differed (reported) or a stop request came. One read could carry a loose clip's
// noise unseen; two that agree make that unlikely.
std::optional<std::vector<uint8_t>> read_flash(ch341_class& dev, size_t size, int times, Progress& progress,
                                               const char* step);

// How the flash compares with what an update of `image` and `target_id` leaves: the image area
// holding the image and 0xFF after it, and the target id (when it is not negative) at 0x010000,
// right after the image area, so that each difference's offset is its address. Reads the image
// area once (and the target id); nothing when a read failed or a stop request came.
std::optional<ByteDifference> compare_with_flash(ch341_class& dev, const std::string& image, int target_id,
                                             Progress& progress);

// Runs `operation`, which changes the flash, with stop requests held back until it has ended; a
// request that comes meanwhile is answered at once on standard error. For an update or a restore
// of `erasing` the hold begins at the first erase: a request before it stops the operation there,
// the flash untouched (erasing->stopped_before_erase), and stays for the caller to act on.
int holding_stop_requests(const std::function<int()>& operation, ch341_class* erasing = nullptr);
