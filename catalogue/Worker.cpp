// The download worker "download_file": the download mailbox, the refresh of the two stored
// catalogue files and the archive download.
#include <filesystem>
#include <system_error>

#include "Download.h"
#include "Readers.h"
#include "Fetch.h"
#include "LocalFiles.h"
#include "platform.h"

namespace fs = std::filesystem;

std::atomic<int> downloadCommand{kDownloadIdle};
SharedText downloadLink;
SharedText localTemp;
std::atomic<int> success{0};

namespace {

constexpr int kTickMs = 10;

// Fetches into ./Data/Temp/ and only then replaces the stored file, so a failed refresh keeps
// the last good catalogue file for the next start. The temporary file never outlives the call.
int StoreOnlineFile(const std::string& address, const std::string& file_name) {
    DetectLocalPath();
    const std::string temporary = std::string(LocaLTempPath) + file_name;
    const std::string stored = std::string(LocalRootPath) + file_name;
    std::error_code ec;
    int result = 0;
    if (fs::is_directory(LocalRootPath, ec) && fs::is_directory(LocaLTempPath, ec)) {
        result = DownloadOnlineFile(address, temporary) == 1 && ReplaceStoredFile(temporary, stored) ? 1 : 0;
    }
    fs::remove(temporary, ec);
    return result;
}

int Refresh() {
    if (DownloadReleases() != 1 || DownloadCommon() != 1) return 0;
    InstallCatalogue(BuildCatalogue());
    return 1;
}

// No folder is made here: the archive belongs in ./Data/Temp/, which a refresh or the window
// has made; without it the download fails.
int DownloadArchive() {
    const std::string target = localTemp.get();
    std::error_code ec;
    fs::remove(target, ec);
    if (ec) return 0;
    return DownloadOnlineFile(downloadLink.get(), target);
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

int DownloadReleases() { return StoreOnlineFile(ReleasesAddress(), "releases.json"); }

int DownloadCommon() { return StoreOnlineFile(CommonAddress(), "common"); }

void DownloadThreadProc() {
    platform::name_this_thread("download_file");
    InstallCatalogue(BuildCatalogue());
    for (;;) {
        // Acquire: pairs with the window's release store of the code after its arguments.
        int code = downloadCommand.load(std::memory_order_acquire);
        if (code == kDownloadExit) return;
        if (code == kDownloadRefresh || code == kDownloadArchive) {
            // Relaxed: the release half of the clearing below publishes it, and a refresh's
            // catalogue, to the poll's acquire load of the mailbox.
            success.store(code == kDownloadRefresh ? Refresh() : DownloadArchive(), std::memory_order_relaxed);
            // Only the code carried out is cleared: an exit request written meanwhile stays.
            downloadCommand.compare_exchange_strong(code, kDownloadIdle, std::memory_order_acq_rel,
                                                    std::memory_order_relaxed);
        }
        platform::sleep_ms(kTickMs);
    }
}
