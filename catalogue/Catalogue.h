// The firmware catalogue: releases, their archives and the models' target ids, as one value.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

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
    // Beside the addresses: release tag -> archive name -> the "digest" the service published for
    // the archive, as its JSON text ("sha256:" and 64 hex digits, quoted, when well formed).
    // Archives published without one (absent or null) have no entry, nor has a release none of
    // whose archives has one.
    std::map<std::string, std::map<std::string, std::string>> firmware_digest_list;
    InsertionOrderedMap vtx_id_list;
    bool operator==(const FirmwareCatalogue&) const = default;
};

// The current catalogue, replaced whole under the catalogue lock; readers get copies.
void InstallCatalogue(FirmwareCatalogue catalogue);
FirmwareCatalogue CopyCatalogue();
std::vector<std::string> CopyVersionList();
// Empty when version_index is outside the version list.
std::vector<std::string> CopyVtxList(int version_index);
// Target id of a model name; -1 when the VTX id map has none.
int CopyVtxId(const std::string& model_name);
// An archive's address with the digest published for it, copied together.
struct ArchiveLink {
    std::string address;  // empty when the catalogue has no such archive
    std::string sha256;   // the published digest's JSON text; empty when none was published
    bool operator==(const ArchiveLink&) const = default;
};
// The 64 lower-case hex digits of a published digest's JSON text; nothing when it is no
// well-formed SHA-256 digest ("sha256:" and 64 hex digits, as a JSON string).
std::optional<std::string> PublishedSha256(std::string_view digest_json);
// The archive of a release tag and archive name.
ArchiveLink CopyFirmwareLink(const std::string& release_tag, const std::string& archive_name);
std::vector<std::pair<std::string, int>> CopyVtxIdList();
