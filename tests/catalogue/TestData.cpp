/*
 * Holds input texts for the catalogue readers and, beside them, the catalogues those texts must
 * give, written out by hand so that a test never compares a reader with itself. WithReleases fills
 * the part that comes from a release list; ExampleCatalogue and ServedCatalogue then add what
 * comes from the header, which is the name list at index 0 and the ids. Catalogues are compared
 * whole, so the order of list entries and ids matters here.
 */
#include "TestData.h"

#include <gtest/gtest.h>


#include "SimWorkdir.h"

namespace fs = std::filesystem;

namespace {

constexpr char kDownloads[] = "https://github.com/nim-brel/nimbrel-vtx/releases/download/";

// Each release adds one entry to version_list and one to vtx_name_list, so the same index means
// the same release in both. Index 0 is what a new catalogue starts with, the placeholder version
// and the list for the header's names.
FirmwareCatalogue WithReleases(const std::vector<std::pair<std::string, std::vector<std::string>>>& releases) {
    FirmwareCatalogue catalogue;
    for (const auto& [tag, names] : releases) {
        catalogue.version_list.push_back(tag);
        catalogue.vtx_name_list.push_back({"Choose a VTX"});
        // The lookup creates the tag's entry even when there are no names, so v2.2.0 is expected
        // with an empty link map, not without one.
        auto& links = catalogue.firmware_link_list[tag];
        for (const auto& name : names) {
            catalogue.vtx_name_list.back().push_back(name);
            // Tag 2.1.0 and name alpha_race give kDownloads followed by 2.1.0/alpha_race.zip.
            links[name] = kDownloads + tag + "/" + name + ".zip";
        }
    }
    return catalogue;
}

}  // namespace

fs::path FixturePath(const std::string& name) { return fs::path(CATALOGUE_FIXTURES) / name; }

// An empty fixture counts as missing. The failure is recorded but the test goes on, with an empty
// text.
std::string FixtureText(const std::string& name) {
    const auto bytes = read_file(FixturePath(name));
    if (bytes.empty()) ADD_FAILURE() << "missing fixture " << name;
    return {bytes.begin(), bytes.end()};
}

// The second release has no "prerelease" and its asset no "name", yet beta_lite is expected for
// it, so the model's name has to come from the download address.
const char* const kExampleReleases = R"([
  {"tag_name": "2.1.0", "prerelease": false, "assets": [
    {"name": "alpha_race.zip", "browser_download_url": "https://github.com/nim-brel/nimbrel-vtx/releases/download/2.1.0/alpha_race.zip"},
    {"name": "beta_lite.zip", "browser_download_url": "https://github.com/nim-brel/nimbrel-vtx/releases/download/2.1.0/beta_lite.zip"}]},
  {"tag_name": "2.0.0", "assets": [
    {"browser_download_url": "https://github.com/nim-brel/nimbrel-vtx/releases/download/2.0.0/beta_lite.zip"}]}
])";

// BETA_LITE stands before ALPHA_RACE so that header order and sorted order differ. The id under
// #else belongs to no model.
const char* const kExampleHeader =
    "#ifndef COMMON_H\n"
    "/* define VTX ID start */\n"
    "#if defined BETA_LITE\n"
    "#define VTX_ID 0x50\n"
    "#elif defined ALPHA_RACE\n"
    "#define VTX_ID 0x21\n"
    "#else\n"
    "#define VTX_ID 0x00\n"
    "#endif\n"
    "/* define VTX ID end */\n"
    "#endif\n";

FirmwareCatalogue ExampleCatalogue() {
    FirmwareCatalogue catalogue = WithReleases({{"2.1.0", {"alpha_race", "beta_lite"}}, {"2.0.0", {"beta_lite"}}});
    // Index 0 is the header's own list, sorted by name and independent of any release.
    catalogue.vtx_name_list[0] = {"Choose a VTX", "alpha_race", "beta_lite"};
    // Set in header order, which entries() keeps: 0x50 is 80 and 0x21 is 33.
    catalogue.vtx_id_list.set("beta_lite", 80);
    catalogue.vtx_id_list.set("alpha_race", 33);
    return catalogue;
}

// Has CR LF line ends, and GAMMA_PRO first although it sorts last.
const char* const kServedHeader =
    "/* define VTX ID start */\r\n"
    "#if defined GAMMA_PRO\r\n"
    "#define VTX_ID 0x2A\r\n"
    "#elif defined ALPHA_RACE\r\n"
    "#define VTX_ID 0x21\r\n"
    "#elif defined BETA_LITE\r\n"
    "#define VTX_ID 0x50\r\n"
    "#else\r\n"
    "#define VTX_ID 0x00\r\n"
    "#endif\r\n"
    "/* define VTX ID end */\r\n";

FirmwareCatalogue ServedCatalogue() {
    const std::vector<std::string> models{"alpha_race", "beta_lite", "gamma_pro"};
    // The pre-release's signature and the checksum list of v2.2.1 are no archives.
    FirmwareCatalogue catalogue =
        WithReleases({{"v2.3.0-rc.1", models}, {"v2.2.1", models}, {"v2.2.0", {}}, {"v2.1.0", models}});
    catalogue.vtx_name_list[0] = {"Choose a VTX", "alpha_race", "beta_lite", "gamma_pro"};
    // As the release list gives them, JSON text. v2.2.0 has no assets, and v2.1.0's were uploaded
    // before the service kept digests (null).
    catalogue.firmware_digest_list = {
        {"v2.3.0-rc.1",
         {{"alpha_race", R"("sha256:3adc341df81cb972c500d49ecb869045b85e5d3240d684c42ffadd5eee4e16ba")"},
          {"beta_lite", R"("sha256:0192bd942980cf92b5becc37e238b2ffe5318430fff55f97fc921cc6e80d3eeb")"},
          {"gamma_pro", R"("sha256:86bee87118c4ca8882c3f0aa2c196bc2c7317819c44932e653690c68b4ab1f13")"}}},
        {"v2.2.1",
         {{"alpha_race", R"("sha256:ab4207a10cc4e12b7f61baa86c949af4f2e84379aa42313213f88dc474e09e71")"},
          {"beta_lite", R"("sha256:3ff37a0a10c25190d225429397acb4cf95816544b1606fedba866fbdc5df1e95")"},
          {"gamma_pro", R"("sha256:46a7b15e5783da030fb03850d6b215ad5008d48f70bbb8d2250ad889ae10c56f")"}}}};
    // Header order again, not the sorted order of the name list above: 0x2A is 42.
    catalogue.vtx_id_list.set("gamma_pro", 42);
    catalogue.vtx_id_list.set("alpha_race", 33);
    catalogue.vtx_id_list.set("beta_lite", 80);
    return catalogue;
}

// The paths are relative to the current folder, so the tests make a SimWorkdir before calling
// this.
void StoreCatalogueFiles(const std::string& releases, const std::string& header) {
    write_file("Data/Github/releases.json", {releases.begin(), releases.end()});
    write_file("Data/Github/common", {header.begin(), header.end()});
}

