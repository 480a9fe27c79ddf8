// releases and download: the stored catalogue, the window's Refresh (download worker code 1) and
// its online load (code 2: the archive fetched, checked against its digest and unpacked into
// ./Data/Temp/ by the worker).
#include <curl/curl.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Catalogue.h"
#include "Commands.h"
#include "Download.h"
#include "Fetch.h"
#include "Readers.h"
#include "platform.h"

namespace {

// The window's poll period.
constexpr int kPollMs = 100;

// libcurl's global state is set up once, before the download worker exists. The tests point the
// fetches at a local server through NIMBREL_TEST_ENDPOINTS ("rest,raw,cafile", then any number of
// ",HOST:PORT:ADDRESS" that name the server's address); the program never sets it.
void start_network() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const char* endpoints = std::getenv("NIMBREL_TEST_ENDPOINTS");
    if (endpoints == nullptr) return;
    std::vector<std::string> fields;
    const std::string text = endpoints;
    for (size_t start = 0; start <= text.size();) {
        const size_t end = std::min(text.find(',', start), text.size());
        fields.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    if (fields.size() < 3) return;
    SetDownloadEndpoints(fields[0], fields[1], fields[2], {fields.begin() + 3, fields.end()});
}

// Hands one command to the download worker, as the window's buttons do, and waits until the
// worker has cleared the mailbox; its success.
int run_download_worker(int code) {
    PostDownloadCommand(code);
    std::thread worker(DownloadThreadProc);
    while (::downloadCommand.load(std::memory_order_acquire) == code) platform::sleep_ms(kPollMs);
    const int result = ::success.load(std::memory_order_relaxed);
    PostDownloadCommand(kDownloadExit);
    worker.join();
    return result;
}

// The installed catalogue as the window's selectors show it, without their placeholder entries
// ("Choose a Version", "Choose a VTX").
nlohmann::json catalogue_json() {
    nlohmann::json releases = nlohmann::json::array();
    const std::vector<std::string> tags = CopyVersionList();
    for (size_t r = 1; r < tags.size(); ++r) {
        nlohmann::json archives = nlohmann::json::array();
        const std::vector<std::string> models = CopyVtxList(static_cast<int>(r));
        for (size_t m = 1; m < models.size(); ++m) {
            const ArchiveLink link = CopyFirmwareLink(tags[r], models[m]);
            nlohmann::json archive = {{"model", models[m]}, {"address", link.address}, {"sha256", nullptr}};
            if (!link.sha256.empty()) archive["sha256"] = link.sha256;
            archives.push_back(std::move(archive));
        }
        releases.push_back({{"tag", tags[r]}, {"archives", archives}});
    }
    nlohmann::json models = nlohmann::json::array();
    for (const auto& [name, id] : CopyVtxIdList()) models.push_back({{"name", name}, {"target_id", id}});
    return {{"releases", releases}, {"models", models}};
}

void print_catalogue(const nlohmann::json& catalogue) {
    for (const auto& release : catalogue["releases"]) {
        std::printf("%s\n", release["tag"].get<std::string>().c_str());
        if (release["archives"].empty()) std::printf("  (no archives)\n");
        for (const auto& archive : release["archives"]) {
            std::printf("  %-16s %s\n", archive["model"].get<std::string>().c_str(),
                        archive["address"].get<std::string>().c_str());
            std::printf("  %-16s sha256 %s\n", "",
                        archive["sha256"].is_null() ? "(none published)" : archive["sha256"].get<std::string>().c_str());
        }
    }
    std::printf("models of the VTX header:");
    if (catalogue["models"].empty()) std::printf(" none");
    for (const auto& model : catalogue["models"]) {
        std::printf(" %s=0x%02X", model["name"].get<std::string>().c_str(), model["target_id"].get<int>());
    }
    std::printf("\n");
}

}  // namespace

int releases_command(const Options& options) {
    start_network();
    if (options.refresh) {
        if (run_download_worker(kDownloadRefresh) != 1) {
            report_error("Refresh failed: %s; the stored catalogue stays as it was", failureReason.get().c_str());
            return kExitFailed;
        }
        log_info("Refresh success");
    } else {
        InstallCatalogue(BuildCatalogue());
    }
    const nlohmann::json catalogue = catalogue_json();
    if (options.json) {
        std::printf("%s\n", catalogue.dump().c_str());
    } else {
        print_catalogue(catalogue);
    }
    return kExitDone;
}

int download_command(const Options& options) {
    start_network();
    InstallCatalogue(BuildCatalogue());
    const ArchiveLink link = CopyFirmwareLink(options.release, options.model);
    if (link.address.empty()) {
        report_error("the stored catalogue has no archive of model %s in release %s (nimbrel releases lists them)",
                     options.model.c_str(), options.release.c_str());
        return kExitUsage;
    }
    // The window's online load finds ./Data/Temp/ made by an earlier refresh; here it may be the first run.
    DetectLocalPath();
    downloadLink.set(link.address);
    downloadDigest.set(link.sha256);
    localTemp.set(std::string(LocaLTempPath) + "fw.zip");
    if (run_download_worker(kDownloadArchive) != 1) {
        report_error("Load firmware(online) failed: %s", failureReason.get().c_str());
        return kExitFailed;
    }
    const std::string firmware = std::filesystem::absolute(unpackedFirmware.get()).lexically_normal().string();
    log_info("Load firmware(online) success: %s", firmware.c_str());
    std::printf("%s\n", firmware.c_str());
    return kExitDone;
}
