// The firmware catalogue (release list and VTX header, as stored in ./Data/Github/) and the
// download worker that refreshes it from the hosting service and fetches firmware archives.
#pragma once

#include <atomic>
#include <map>
#include <string>
#include <unordered_map>
#include <string_view>
#include <utility>
#include <vector>

#include "SharedText.h"

// A map that iterates in the order in which its keys were first entered.
class InsertionOrderedMap {
public:
    // A key entered again keeps its place and takes the new value.
    void set(const std::string& key, int value);
    const int* find(const std::string& key) const;
    const std::vector<std::pair<std::string, int>>& entries() const { return entries_; }
    bool empty() const { return entries_.empty(); }
    bool operator==(const InsertionOrderedMap&) const = default;

private:
    std::vector<std::pair<std::string, int>> entries_;
    std::unordered_map<std::string, size_t> index_;  // key -> its place in entries_
};

struct FirmwareCatalogue {
    std::vector<std::string> version_list{"Choose a Version"};
    std::vector<std::vector<std::string>> vtx_name_list{{"Choose a VTX"}};
    std::map<std::string, std::map<std::string, std::string>> firmware_link_list;
    // Beside the addresses: release tag -> archive name -> the SHA-256 the service published for
    // the archive, as 64 lower-case hex digits. Archives published without one have no entry, nor
    // has a release none of whose archives has one.
    std::map<std::string, std::map<std::string, std::string>> firmware_digest_list;
    InsertionOrderedMap vtx_id_list;
    bool operator==(const FirmwareCatalogue&) const = default;
};

// The readers of the two stored files. Neither reports a failure: each stops at the first fault
// and leaves in the catalogue what it had added before it.
void ParseReleaseInfo(FirmwareCatalogue& catalogue);
void ParseCommonInfo(FirmwareCatalogue& catalogue);
// The same readers over text already in memory.
void ParseReleaseText(FirmwareCatalogue& catalogue, std::string_view json_text);
void ParseCommonText(FirmwareCatalogue& catalogue, std::string_view header_text);

// Reads both stored files into a fresh catalogue.
FirmwareCatalogue BuildCatalogue();

// The current catalogue, replaced whole under the catalogue lock; readers get copies.
void InstallCatalogue(FirmwareCatalogue catalogue);
FirmwareCatalogue CopyCatalogue();
std::vector<std::string> CopyVersionList();
// Empty when version_index is outside the version list.
std::vector<std::string> CopyVtxList(int version_index);
// Target id of a model name; -1 when the VTX id map has none.
int CopyVtxId(const std::string& model_name);
// Archive address for a release tag and archive name; empty when there is none.
std::string CopyFirmwareLink(const std::string& release_tag, const std::string& archive_name);
std::vector<std::pair<std::string, int>> CopyVtxIdList();

// The download mailbox: 0 idle, 1 refresh, 2 archive download, 255 exit request.
extern std::atomic<int> downloadCommand;
extern SharedText downloadLink;
extern SharedText localTemp;
extern std::atomic<int> success;

inline constexpr int kDownloadIdle = 0;
inline constexpr int kDownloadRefresh = 1;
inline constexpr int kDownloadArchive = 2;
inline constexpr int kDownloadExit = 255;

inline constexpr char LocalRootPath[] = "./Data/Github/";
inline constexpr char LocaLTempPath[] = "./Data/Temp/";

// Creates both folders with any missing parents.
void DetectLocalPath();
// One HTTPS GET; the body is written to LocalPath only when the final answer is 2xx. 1 or 0.
int DownloadOnlineFile(const std::string& OnlinePath, const std::string& LocalPath);
// Fetch into ./Data/Temp/, then replace the stored file in ./Data/Github/. 1 or 0.
int DownloadReleases();
int DownloadCommon();
// The worker "download_file": builds the first catalogue, then serves the mailbox every 10 ms
// until it finds the exit request.
void DownloadThreadProc();

// For tests only: the product keeps "https://api.github.com" and "https://raw.githubusercontent.com"
// and the system's trusted authorities. An empty argument means the product's own value.
void SetDownloadEndpoints(std::string rest_base, std::string raw_base, std::string ca_file);
