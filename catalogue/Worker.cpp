// The download worker "download_file": the download mailbox, the refresh of the two stored
// catalogue files and the archive download.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>

#include "Archive.h"
#include "Download.h"
#include "Escape.h"
#include "Fetch.h"
#include "LocalFiles.h"
#include "Log.h"
#include "Readers.h"
#include "ReplacingFile.h"
#include "Sha256.h"
#include "WholeFile.h"
#include "platform.h"

namespace fs = std::filesystem;

std::atomic<int> downloadCommand{kDownloadIdle};
SharedText downloadLink;
SharedText localTemp;
std::atomic<int> success{0};
SharedText failureReason;
std::atomic<bool> failedOnDisk{false};
SharedText storedCatalogueDamage;
SharedText downloadDigest;
SharedText unpackedFirmware;
SharedText unpackedFirmwareSha256;
std::atomic<bool> downloadStopped{false};

namespace {

// A command is taken as soon as its writer wakes the worker; this only bounds a sleep that no
// writer ended.
constexpr auto kLongestSleep = std::chrono::seconds(1);

std::mutex wake_lock;
std::condition_variable wake;

// Codes the worker acts on; any other value stays in the mailbox and is left alone.
bool ServedCode(int code) { return code == kDownloadRefresh || code == kDownloadArchive || code == kDownloadExit; }

// Where a step failed: the network or what came over it, or this computer's disk.
enum class Cause { remote, disk };

// A failed step of the current command: logged, and kept for the front end to show.
int Failed(const std::string& reason, Cause cause = Cause::remote) {
    log_error("%s", reason.c_str());
    failureReason.set(escaped(reason));
    failedOnDisk.store(cause == Cause::disk, std::memory_order_relaxed);
    return 0;
}

int RefreshFailed(const std::string& reason, Cause cause = Cause::remote) {
    return Failed(reason + "; the stored release list and VTX header stay as they were", cause);
}

// A fetch that failed because its file could not be written failed on the disk.
Cause CauseOf(const ReplacingFile& file) { return file.good() ? Cause::remote : Cause::disk; }

using Reader = bool (*)(FirmwareCatalogue&, const fs::path&);

// One answer of a refresh, fetched into `file` and read back with the reader of the stored file
// into `catalogue`: an answer that is no such file (an error page with a 200, a moved notice)
// must not replace the last good one. `unlike` says how such an answer differs. A 304 to the
// stored copy's ETag puts `stored`, the copy the ETag was sent for, into `file`, to go into the
// new pair as it is.
bool FetchCatalogueFile(const FetchRequest& request, const std::string* stored, ReplacingFile& file, const char* what,
                        Reader read, const char* unlike, FirmwareCatalogue& catalogue, FetchAnswer& answer) {
    std::string reason;
    if (DownloadOnlineFile(request, file, reason, answer) != 1) {
        RefreshFailed(std::string(what) + ": " + reason, CauseOf(file));
        return false;
    }
    if (answer.not_modified && (stored == nullptr || !file.write(stored->data(), stored->size()))) {
        RefreshFailed(std::string(what) + ": the stored copy that the answer refers to cannot be read", Cause::disk);
        return false;
    }
    if (!read(catalogue, file.path())) {
        RefreshFailed(format_text("%s: the answer %s", what, unlike));
        return false;
    }
    return true;
}

// Both answers are fetched and read before either stored file is touched; the two are then
// replaced together. The release list is asked for unless it is still the stored one: a 304 does
// not count against the service's rate limit.
int Refresh() {
    log_info("refresh: fetching the release list and the VTX header");
    if (const std::string reason = DetectLocalPath(); !reason.empty()) return RefreshFailed(reason, Cause::disk);
    // A pair left half in place would have its ETag sent beside a release list of another time.
    if (std::string reason; !FinishCatalogueStore(&reason)) {
        return Failed(reason + ": the last pair stored waits to be put in place, so nothing was fetched", Cause::disk);
    }
    NewCatalogueFiles files;
    if (!files.error().empty()) return RefreshFailed(files.error(), Cause::disk);
    const std::optional<StoredReleases> stored = StoredReleasesWithEtag();
    const std::string sent_etag = stored ? stored->etag : std::string();
    FirmwareCatalogue catalogue;
    FetchAnswer releases;
    FetchAnswer header;
    if (!FetchCatalogueFile({ReleasesAddress(), kCatalogueFileLimit, sent_etag, true},
                            stored ? &stored->body : nullptr, files.releases(), "release list", ParseReleaseFile,
                            "is no JSON array of releases", catalogue, releases) ||
        !FetchCatalogueFile({CommonAddress(), kCatalogueFileLimit}, nullptr, files.header(), "VTX header",
                            ParseCommonFile, "has no line \"/* define VTX ID start */\"", catalogue, header)) {
        return 0;
    }
    const auto stored_header = releases.not_modified ? StoredCatalogueFile("common") : std::nullopt;
    if (stored_header && Sha256::of(*stored_header) == header.sha256) {
        log_info("refresh succeeded: the stored release list and VTX header are current (%zu releases, %zu models)",
                 catalogue.version_list.size() - 1, catalogue.vtx_name_list.front().size() - 1);
        InstallCatalogue(std::move(catalogue));
        return 1;
    }
    // A 304 wrote nothing, so its answer has no digest: the stored copy it refers to has one.
    const std::string record = releases.not_modified ? ReleasesEtagRecord(sent_etag, stored->sha256)
                                                     : ReleasesEtagRecord(releases.etag, releases.sha256);
    if (!files.releases_etag().write(record.data(), record.size()) || !files.store()) {
        const std::string reason = files.error().empty() ? files.releases_etag().error() : files.error();
        return files.decided() ? Failed(reason, Cause::disk) : RefreshFailed(reason, Cause::disk);
    }
    log_info("refresh succeeded: %zu releases, %zu models; the release list and the VTX header are stored in %s",
             catalogue.version_list.size() - 1, catalogue.vtx_name_list.front().size() - 1, LocalRootPath);
    InstallCatalogue(std::move(catalogue));
    return 1;
}

// A truncated, corrupted or swapped archive can still unzip: only the digest the service
// computed at upload tells it from the real one. False, the load failed, when it differs.
bool MatchesDigest(const std::optional<std::string>& expected, const std::string& got) {
    if (!expected) {
        log_warn("archive not checked: the release list publishes no SHA-256 for it (got %s)", got.c_str());
    } else if (got != *expected) {
        Failed(format_text("archive: SHA-256 differs from the release list's: expected %s, got %s", expected->c_str(),
                           got.c_str()));
        return false;
    } else {
        log_info("archive SHA-256 %s matches the release list", got.c_str());
    }
    return true;
}

// No folder is made here: the archive belongs in ./Data/Temp/, which a refresh or the window
// has made; without it the download fails. The archive takes the place of the old one only once
// it has come whole and matches its digest.
int DownloadArchive() {
    const std::string target = localTemp.get();
    const std::string published = downloadDigest.get();
    log_info("archive download into %s", target.c_str());
    // A digest of another kind, or a damaged one, is no reason to load the archive unchecked.
    const std::optional<std::string> expected = PublishedSha256(published);
    if (!published.empty() && !expected) {
        return Failed(format_text("archive: the release list gives %s as its digest, which is no SHA-256 "
                                  "(\"sha256:\" and 64 hex digits); not loaded",
                                  published.c_str()));
    }
    const fs::path target_path = platform::path_from_utf8(target);
    std::error_code ec;
    fs::remove(target_path, ec);
    if (ec) {
        return Failed(format_text("archive: cannot remove the old %s: %s", target.c_str(), ec.message().c_str()),
                      Cause::disk);
    }
    ReplacingFile archive(target_path);
    std::string reason;
    FetchAnswer answer;
    if (DownloadOnlineFile({downloadLink.get(), kArchiveFileLimit}, archive, reason, answer) != 1) {
        return Failed("archive: " + reason, CauseOf(archive));
    }
    if (!MatchesDigest(expected, answer.sha256)) return 0;
    if (!archive.commit()) return Failed("archive: " + archive.error(), Cause::disk);
    const auto member = unpack_archive(target_path, LocaLTempPath);
    if (!member) return Failed("archive: " + target + " is no zip archive, or none of its members could be written");
    const std::string firmware = std::string(LocaLTempPath) + *member;
    const auto bytes = ReadWholeFile(platform::path_from_utf8(firmware));
    if (!bytes) return Failed("archive: its firmware " + *member + " cannot be read back", Cause::disk);
    // An empty image would only erase the firmware there is: no firmware to load.
    if (bytes->empty()) return Failed("archive: its firmware " + *member + " is empty");
    unpackedFirmware.set(firmware);
    unpackedFirmwareSha256.set(Sha256::of(*bytes));
    log_info("archive: its firmware %s has %zu bytes, SHA-256 %s", firmware.c_str(), bytes->size(),
             unpackedFirmwareSha256.get().c_str());
    return 1;
}

}  // namespace

FirmwareCatalogue BuildCatalogue(std::string* damage) {
    if (std::string reason; !FinishCatalogueStore(&reason)) {
        log_warn("%s; the catalogue is read from the pair stored last, where it waits", reason.c_str());
    }
    FirmwareCatalogue catalogue;
    // Cut short on a full disk, edited by hand, or an error page an older version stored: the
    // catalogue lists no release, and the operator learns why and what brings the list back.
    if (!ParseReleaseInfo(catalogue)) {
        const std::string text = format_text("the stored release list %sreleases.json is damaged (no JSON array of "
                                             "releases), so no release is listed; Refresh (nimbrel releases --refresh) "
                                             "fetches it again",
                                             LocalRootPath);
        log_error("%s", text.c_str());
        if (damage != nullptr) *damage = text;
    }
    ParseCommonInfo(catalogue);
    return catalogue;
}

std::string DetectLocalPath() {
    for (const char* folder : {LocalRootPath, LocaLTempPath}) {
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec) return format_text("cannot make %s: %s", folder, ec.message().c_str());
    }
    return {};
}

void PostDownloadCommand(int code) {
    downloadCommand.store(code, std::memory_order_release);
    // Taking the lock orders the store before the worker's test of it: the wake-up cannot fall
    // between its test and its sleep.
    { const std::lock_guard lock(wake_lock); }
    wake.notify_all();
}

void DownloadThreadProc() {
    platform::name_this_thread("download_file");
    std::string damage;
    FirmwareCatalogue catalogue = BuildCatalogue(&damage);
    storedCatalogueDamage.set(std::move(damage));
    InstallCatalogue(std::move(catalogue));
    for (;;) {
        {
            std::unique_lock lock(wake_lock);
            wake.wait_for(lock, kLongestSleep, [] { return ServedCode(downloadCommand.load(std::memory_order_relaxed)); });
        }
        // Acquire: pairs with the window's release store of the code after its arguments.
        int code = downloadCommand.load(std::memory_order_acquire);
        if (code == kDownloadExit) return;
        if (code == kDownloadRefresh || code == kDownloadArchive) {
            failureReason.set("");
            // Relaxed: the release half of the clearing below publishes it, and a refresh's
            // catalogue, to the poll's acquire load of the mailbox.
            success.store(code == kDownloadRefresh ? Refresh() : DownloadArchive(), std::memory_order_relaxed);
            // Only the code carried out is cleared: an exit request written meanwhile stays.
            downloadCommand.compare_exchange_strong(code, kDownloadIdle, std::memory_order_acq_rel,
                                                    std::memory_order_relaxed);
        }
    }
}
