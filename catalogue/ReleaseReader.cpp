// The release list file: the hosting service's JSON list of the firmware repository's releases.
#include <nlohmann/json.hpp>

#include <string_view>

#include "Paths.h"
#include "Readers.h"
#include "WholeFile.h"

using nlohmann::json;

namespace {

constexpr std::string_view kZipSuffix = ".zip";

// How deep each wanted key sits while parsing: the top array, then a release object (tag and
// assets), then the assets array and an asset object (address). Everything else a release
// carries (bodies of release notes, the author, dozens of links) is dropped while parsing, which
// keeps a 100-release page from being built into a tree only to be thrown away.
constexpr int kReleaseKeyDepth = 2;
constexpr int kAssetKeyDepth = 4;

bool KeepWantedKeys(int depth, json::parse_event_t event, json& parsed) {
    if (event != json::parse_event_t::key) return true;
    const auto& key = parsed.get_ref<const std::string&>();
    if (depth == kReleaseKeyDepth) return key == "tag_name" || key == "assets";
    if (depth == kAssetKeyDepth) return key == "browser_download_url";
    return true;
}

struct Archive {
    std::string name;
    std::string address;
};

// Only a file name that ends in ".zip" is an archive; checksum lists and signatures published
// beside the archives are no models and are passed over.
std::optional<std::string> ArchiveName(const std::string& address) {
    const auto slash = address.rfind('/');
    std::string_view file_name(address);
    if (slash != std::string::npos) file_name.remove_prefix(slash + 1);
    if (!file_name.ends_with(kZipSuffix)) return std::nullopt;
    file_name.remove_suffix(kZipSuffix.size());
    return std::string(file_name);
}

// The archives of one release, in asset order; nothing when the assets are malformed.
std::optional<std::vector<Archive>> ReadArchives(const json& release) {
    const auto assets = release.find("assets");
    if (assets == release.end() || !assets->is_array()) return std::nullopt;
    std::vector<Archive> archives;
    for (const auto& asset : *assets) {
        if (!asset.is_object()) return std::nullopt;
        const auto address = asset.find("browser_download_url");
        if (address == asset.end() || !address->is_string()) return std::nullopt;
        const auto& text = address->get_ref<const std::string&>();
        if (auto name = ArchiveName(text)) archives.push_back({std::move(*name), text});
    }
    return archives;
}

}  // namespace

void ParseReleaseText(FirmwareCatalogue& catalogue, std::string_view json_text) {
    const json doc = json::parse(json_text, KeepWantedKeys, /*allow_exceptions=*/false);
    if (!doc.is_array()) return;  // also a parse failure, which yields a discarded value
    for (const auto& release : doc) {
        if (!release.is_object()) return;
        const auto tag = release.find("tag_name");
        if (tag == release.end() || !tag->is_string()) return;
        const auto& tag_text = tag->get_ref<const std::string&>();

        const auto archives = ReadArchives(release);
        catalogue.version_list.push_back(tag_text);
        auto& links = catalogue.firmware_link_list[tag_text];
        links.clear();
        std::vector<std::string> names{"Choose a VTX"};
        if (archives) {
            for (const auto& archive : *archives) {
                names.push_back(archive.name);
                links[archive.name] = archive.address;
            }
        }
        catalogue.vtx_name_list.push_back(std::move(names));
        if (!archives) return;
    }
}

void ParseReleaseInfo(FirmwareCatalogue& catalogue) {
    if (const auto text = ReadWholeFile(std::string(LocalRootPath) + "releases.json")) {
        ParseReleaseText(catalogue, *text);
    }
}
