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
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Catalogue.h"
#include "Commands.h"
#include "Download.h"
#include "Escape.h"
#include "Fetch.h"
#include "OutputFile.h"
#include "Readers.h"
#include "Sha256.h"
#include "WholeFile.h"
#include "close_signals.h"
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
// worker has cleared the mailbox; its success. A stop request ends the fetch in flight, and the
// command with it, unless the worker is already past its fetches.
int run_download_worker(int code) {
    PostDownloadCommand(code);
    std::thread worker(DownloadThreadProc);
    while (::downloadCommand.load(std::memory_order_acquire) == code) {
        if (close_requested()) ::downloadStopped.store(true, std::memory_order_relaxed);
        platform::sleep_ms(kPollMs);
    }
    const int result = ::success.load(std::memory_order_relaxed);
    PostDownloadCommand(kDownloadExit);
    worker.join();
    return result;
}

// A published digest's JSON text as a value, to be given as published. The output's JSON library
// copies and prints values recursively, so a value nesting deeper than the release list reader
// takes apart would run it out of stack: such a value is given as its text instead. Its parser
// itself keeps its nesting on the heap.
nlohmann::json published_digest(const std::string& json_text) {
    bool too_deep = false;
    const auto within_limit = [&](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
        too_deep = too_deep || depth > kJsonNestingLimit;
        return !too_deep;
    };
    nlohmann::json value = nlohmann::json::parse(json_text, within_limit, false);
    if (too_deep || value.is_discarded()) return json_text;
    return value;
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
            nlohmann::json archive = {{"model", models[m]}, {"address", link.address}, {"sha256", nullptr}, {"digest", nullptr}};
            if (!link.sha256.empty()) {
                // As published, whatever it holds; "sha256" only when it is a digest that can be checked.
                archive["digest"] = published_digest(link.sha256);
                if (const auto digits = PublishedSha256(link.sha256)) archive["sha256"] = *digits;
            }
            archives.push_back(std::move(archive));
        }
        releases.push_back({{"tag", tags[r]}, {"archives", archives}});
    }
    nlohmann::json models = nlohmann::json::array();
    for (const auto& [name, id] : CopyVtxIdList()) models.push_back({{"name", name}, {"target_id", id}});
    return {{"releases", releases}, {"models", models}};
}

// The status of a fetch that failed: stopped when a stop request ended it; bad input when this
// computer's disk failed it (a read-only folder, a full disk), which no network can fix.
int network_failure() {
    if (::downloadStopped.load(std::memory_order_relaxed)) return kExitStopped;
    return ::failedOnDisk.load(std::memory_order_relaxed) ? kExitUsage : kExitNetwork;
}

// A text of the catalogue as the terminal may show it: what the server sent, escaped.
std::string shown(const nlohmann::json& text) { return escaped(text.get<std::string>()); }

std::string digest_line(const nlohmann::json& archive) {
    if (!archive["sha256"].is_null()) return "sha256 " + archive["sha256"].get<std::string>();
    if (archive["digest"].is_null()) return "sha256 (none published)";
    return "sha256 (none: the release list gives " + escaped(archive["digest"].dump()) + ", which is no SHA-256 digest)";
}

void print_catalogue(const nlohmann::json& catalogue, Report& report) {
    for (const auto& release : catalogue["releases"]) {
        report.say("%s\n", shown(release["tag"]).c_str());
        if (release["archives"].empty()) report.say("  (no archives)\n");
        for (const auto& archive : release["archives"]) {
            report.say("  %-16s %s\n", shown(archive["model"]).c_str(), shown(archive["address"]).c_str());
            report.say("  %-16s %s\n", "", digest_line(archive).c_str());
        }
    }
    report.say("models of the VTX header:");
    if (catalogue["models"].empty()) report.say(" none");
    for (const auto& model : catalogue["models"]) {
        report.say(" %s=0x%02X", shown(model["name"]).c_str(), model["target_id"].get<int>());
    }
    report.say("\n");
}

// The stored catalogue installed, as the download worker installs it at its start; false
// (reported) when the stored release list is damaged.
bool install_stored_catalogue() {
    std::string damage;
    InstallCatalogue(BuildCatalogue(&damage));
    if (damage.empty()) return true;
    report_logged_error(damage);
    return false;
}

}  // namespace

int releases_command(const Options& options, Report& report) {
    start_network();
    if (options.refresh) {
        if (run_download_worker(kDownloadRefresh) != 1) {
            report_error("Refresh failed: %s", failureReason.get().c_str());
            return report.end(network_failure());
        }
        log_info("Refresh success");
    } else if (!install_stored_catalogue()) {
        return report.end(kExitNetwork);
    }
    const nlohmann::json catalogue = catalogue_json();
    report.set("releases", catalogue["releases"]);
    report.set("models", catalogue["models"]);
    print_catalogue(catalogue, report);
    if (catalogue["releases"].empty() && !options.refresh) {
        log_info("the stored catalogue holds no release: nimbrel releases --refresh fetches it");
        if (!report.json() && !options.quiet)
            platform::write_text(stderr, "nimbrel: no release is stored yet; nimbrel releases --refresh fetches the catalogue\n");
    }
    return report.end(kExitDone);
}

int download_command(const Options& options, Report& report) {
    start_network();
    // The copy's place is checked before anything is fetched.
    std::optional<OutputFile> copy;
    if (!options.output.empty() && !copy.emplace(options.output, options.force).ready()) return report.end(kExitUsage);
    if (!install_stored_catalogue()) return report.end(kExitNetwork);
    const ArchiveLink link = CopyFirmwareLink(options.release, options.model);
    if (link.address.empty()) {
        report_error("the stored catalogue has no archive of model %s in release %s (nimbrel releases lists them)",
                     options.model.c_str(), options.release.c_str());
        return report.end(kExitUsage);
    }
    report.set("address", link.address);
    // The window's online load finds ./Data/Temp/ made by an earlier refresh; here it may be the first run.
    if (const std::string reason = DetectLocalPath(); !reason.empty()) {
        report_error("Download failed: %s", reason.c_str());
        return report.end(kExitUsage);
    }
    downloadLink.set(link.address);
    downloadDigest.set(link.sha256);
    localTemp.set(std::string(LocaLTempPath) + "fw.zip");
    if (run_download_worker(kDownloadArchive) != 1) {
        report_error("Download failed: %s", failureReason.get().c_str());
        return report.end(network_failure());
    }
    const std::filesystem::path firmware_path =
        std::filesystem::absolute(platform::path_from_utf8(unpackedFirmware.get())).lexically_normal();
    const std::string firmware = platform::utf8_of(firmware_path);
    report.set("firmware", firmware);
    const auto bytes = ReadWholeFile(firmware_path);
    if (!bytes) {
        report_error("cannot read the unpacked firmware %s", firmware.c_str());
        return report.end(kExitUsage);
    }
    report.set("firmware_size", bytes->size());
    report.set("firmware_sha256", Sha256::of(*bytes));
    log_info("Download success: %s", firmware.c_str());
    if (copy) {
        if (!copy->write(bytes->data(), bytes->size())) return report.end(kExitUsage);
        report.set("output", platform::utf8_of(options.output));
        log_info("firmware copied to %s", platform::utf8_of(options.output).c_str());
    }
    report.say("%s\n", escaped(options.output.empty() ? firmware : platform::utf8_of(options.output)).c_str());
    return report.end(kExitDone);
}
