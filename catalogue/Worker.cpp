// The download worker "download_file": the download mailbox, the refresh of the two stored
// catalogue files and the archive download.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "Download.h"
#include "Readers.h"
#include "Fetch.h"
#include "Archive.h"
#include "LocalFiles.h"
#include "Log.h"
#include "platform.h"

namespace fs = std::filesystem;

std::atomic<int> downloadCommand{kDownloadIdle};
SharedText downloadLink;
SharedText localTemp;
std::atomic<int> success{0};
SharedText failureReason;
SharedText downloadDigest;
SharedText unpackedFirmware;

namespace {

// A command is taken as soon as its writer wakes the worker; this only bounds a sleep that no
// writer ended.
constexpr auto kLongestSleep = std::chrono::seconds(1);

std::mutex wake_lock;
std::condition_variable wake;

// Codes the worker acts on; any other value stays in the mailbox and is left alone.
bool ServedCode(int code) { return code == kDownloadRefresh || code == kDownloadArchive || code == kDownloadExit; }

// Fetches into ./Data/Temp/ and only then replaces the stored file, so a failed refresh keeps
// the last good catalogue file for the next start. The temporary file never outlives the call.
// A failed step of the current command: logged, and kept for the front end to show.
int Failed(const std::string& reason) {
    log_error("%s", reason.c_str());
    failureReason.set(reason);
    return 0;
}

int StoreOnlineFile(const std::string& address, const std::string& file_name, const char* what) {
    DetectLocalPath();
    const std::string temporary = std::string(LocaLTempPath) + file_name;
    const std::string stored = std::string(LocalRootPath) + file_name;
    std::error_code ec;
    int result = 0;
    std::string reason;
    if (!fs::is_directory(LocalRootPath, ec) || !fs::is_directory(LocaLTempPath, ec)) {
        Failed(format_text("%s: cannot create %s and %s", what, LocalRootPath, LocaLTempPath));
    } else if (DownloadOnlineFile(address, temporary, reason) != 1) {
        Failed(std::string(what) + ": " + reason);
    } else if (!ReplaceStoredFile(temporary, stored)) {
        Failed(format_text("%s: cannot replace %s", what, stored.c_str()));
    } else {
        result = 1;
        log_info("%s stored in %s", what, stored.c_str());
    }
    fs::remove(temporary, ec);
    return result;
}

int Refresh() {
    log_info("refresh: fetching the release list and the VTX header");
    if (DownloadReleases() != 1 || DownloadCommon() != 1) return 0;
    FirmwareCatalogue catalogue = BuildCatalogue();
    log_info("refresh succeeded: %zu releases, %zu models", catalogue.version_list.size() - 1,
             catalogue.vtx_name_list.front().size() - 1);
    InstallCatalogue(std::move(catalogue));
    return 1;
}

// No folder is made here: the archive belongs in ./Data/Temp/, which a refresh or the window
// has made; without it the download fails.
int DownloadArchive() {
    const std::string target = localTemp.get();
    const std::string expected = downloadDigest.get();
    log_info("archive download into %s", target.c_str());
    std::error_code ec;
    fs::remove(target, ec);
    if (ec) return Failed(format_text("archive: cannot remove the old %s: %s", target.c_str(), ec.message().c_str()));
    std::string reason;
    std::string got;
    if (DownloadOnlineFile(downloadLink.get(), target, reason, &got) != 1) return Failed("archive: " + reason);
    // A truncated, corrupted or swapped archive can still unzip: only the digest the service
    // computed at upload tells it from the real one.
    if (expected.empty()) {
        log_warn("archive not checked: the release list publishes no SHA-256 for it (got %s)", got.c_str());
    } else if (got != expected) {
        fs::remove(target, ec);
        return Failed(format_text("archive: SHA-256 differs from the release list's: expected %s, got %s",
                                  expected.c_str(), got.c_str()));
    } else {
        log_info("archive SHA-256 %s matches the release list", got.c_str());
    }
    const auto member = unpack_archive(target, LocaLTempPath);
    if (!member) return Failed("archive: " + target + " is no zip archive, or none of its members could be written");
    const std::string firmware = std::string(LocaLTempPath) + *member;
    unpackedFirmware.set(firmware);
    log_loaded_image(firmware, "online");
    return 1;
}

}  // namespace

FirmwareCatalogue BuildCatalogue() {
    FirmwareCatalogue catalogue;
    ParseReleaseInfo(catalogue);
    ParseCommonInfo(catalogue);
    return catalogue;
}

void DetectLocalPath() {
    std::error_code ec;
    fs::create_directories(LocalRootPath, ec);
    fs::create_directories(LocaLTempPath, ec);
}

int DownloadReleases() { return StoreOnlineFile(ReleasesAddress(), "releases.json", "release list"); }

int DownloadCommon() { return StoreOnlineFile(CommonAddress(), "common", "VTX header"); }

void PostDownloadCommand(int code) {
    downloadCommand.store(code, std::memory_order_release);
    // Taking the lock orders the store before the worker's test of it: the wake-up cannot fall
    // between its test and its sleep.
    { const std::lock_guard lock(wake_lock); }
    wake.notify_all();
}

void DownloadThreadProc() {
    platform::name_this_thread("download_file");
    InstallCatalogue(BuildCatalogue());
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
