// Building the catalogue from the largest release page the service returns (100 releases of 20
// assets, each in the service's full shape) and a header of 64 models: time per build, read
// from the stored files as the worker does it at start and after every refresh.
#include <nlohmann/json.hpp>
#include <simdjson.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Readers.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr int kReleases = 100;
constexpr int kAssetsPerRelease = 20;
constexpr int kModels = 64;
constexpr int kBuilds = 50;

std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Copies of the fixture's first release and its first asset, so every field a real answer
// carries (release notes, author, links) is there to be skipped.
std::string ReleasePage() {
    const json fixture = json::parse(ReadText(CATALOGUE_FIXTURES "/releases.json"));
    json page = json::array();
    for (int r = 0; r < kReleases; ++r) {
        json release = fixture[0];
        const std::string tag = "v1." + std::to_string(r) + ".0";
        release["tag_name"] = tag;
        release["assets"] = json::array();
        for (int a = 0; a < kAssetsPerRelease; ++a) {
            json asset = fixture[0]["assets"][0];
            const std::string file = "model_" + std::to_string(a) + ".zip";
            asset["name"] = file;
            asset["browser_download_url"] = "https://github.com/nim-brel/nimbrel-vtx/releases/download/" + tag + "/" + file;
            release["assets"].push_back(asset);
        }
        page.push_back(release);
    }
    return page.dump(2);
}

std::string Header() {
    std::string text = "#ifndef COMMON_H\n#define COMMON_H\n\n/* define VTX ID start */\n";
    for (int m = 0; m < kModels; ++m) {
        text += (m == 0 ? "#if defined MODEL_" : "#elif defined MODEL_") + std::to_string(m) + "\n";
        text += "#define VTX_ID 0x" + std::to_string(10 + m) + "\n";
    }
    text += "#else\n#define VTX_ID 0x00\n#endif\n/* define VTX ID end */\n\n#endif\n";
    return text;
}

}  // namespace

int main() {
    const fs::path work = fs::temp_directory_path() / "nimbrel-bench-catalogue";
    fs::remove_all(work);
    fs::create_directories(work / "Data" / "Github");
    const std::string page = ReleasePage();
    std::ofstream(work / "Data" / "Github" / "releases.json", std::ios::binary) << page;
    std::ofstream(work / "Data" / "Github" / "common", std::ios::binary) << Header();
    fs::current_path(work);

    size_t versions = 0;
    size_t models = 0;
    std::vector<double> builds;
    for (int i = 0; i < kBuilds; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const FirmwareCatalogue catalogue = BuildCatalogue();
        builds.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        versions = catalogue.version_list.size() - 1;
        models = catalogue.vtx_id_list.entries().size();
    }
    double total = 0;
    for (const double build : builds) total += build;
    std::sort(builds.begin(), builds.end());

    // The floor under the reader: the parser's own pass over the page, which checks every byte
    // of it and builds its tree, with a fresh parser each time as the reader has it.
    bool parsed = true;
    const auto parse_start = std::chrono::steady_clock::now();
    for (int i = 0; i < kBuilds; ++i) {
        simdjson::dom::parser parser;
        parsed = parser.parse(page).error() == simdjson::SUCCESS && parsed;
    }
    const std::chrono::duration<double, std::milli> parse_time = std::chrono::steady_clock::now() - parse_start;

    // For comparison, the floor under a reader built on the library that generated the page:
    // its syntax and UTF-8 check alone, without building anything.
    bool accepted = true;
    const auto check_start = std::chrono::steady_clock::now();
    for (int i = 0; i < kBuilds; ++i) accepted = json::accept(page) && accepted;
    const std::chrono::duration<double, std::milli> checked = std::chrono::steady_clock::now() - check_start;

    fs::current_path(fs::temp_directory_path());
    fs::remove_all(work);
    std::printf("release list: %zu bytes, %zu releases read; header: %zu models read\n", page.size(), versions, models);
    std::printf("catalogue build: %.3f ms per build, median %.3f, fastest %.3f (%d builds; target under 5 ms)\n",
                total / kBuilds, builds[builds.size() / 2], builds.front(), kBuilds);
    std::printf("of which simdjson's parse of the page alone: %.3f ms\n", parse_time.count() / kBuilds);
    std::printf("nlohmann-json's bare syntax check of the page, for comparison: %.3f ms\n", checked.count() / kBuilds);
    return versions == kReleases && models == kModels && parsed && accepted ? 0 : 1;
}
