// Building a catalogue from the stored files, and the current catalogue with its copies.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Readers.h"
#include "SimWorkdir.h"
#include "TestData.h"

namespace {

TEST(BuildCatalogue, WorkedExampleGivesAllFourFields) {
    SimWorkdir dir(false);
    StoreCatalogueFiles(kExampleReleases, kExampleHeader);
    const FirmwareCatalogue built = BuildCatalogue();
    EXPECT_EQ(built, ExampleCatalogue());
    // In header order, not sorted.
    EXPECT_EQ(built.vtx_id_list.entries(), (std::vector<std::pair<std::string, int>>{{"beta_lite", 80}, {"alpha_race", 33}}));
}

// With nothing stored, both lists still have their placeholder at index 0, so an index into one
// remains good for the other.
TEST(BuildCatalogue, WithoutStoredFilesIsTheInitialCatalogue) {
    SimWorkdir dir(false);
    const FirmwareCatalogue built = BuildCatalogue();
    EXPECT_EQ(built.version_list, std::vector<std::string>{"Choose a Version"});
    EXPECT_EQ(built.vtx_name_list, std::vector<std::vector<std::string>>{{"Choose a VTX"}});
    EXPECT_TRUE(built.firmware_link_list.empty());
    EXPECT_TRUE(built.vtx_id_list.empty());
}

// The two files are read independently: an answer that is no release list adds no versions or
// links, but the header's names and ids still arrive.
TEST(BuildCatalogue, ErrorAnswerStoredAsReleaseListStillReadsTheHeader) {
    SimWorkdir dir(false);
    StoreCatalogueFiles(FixtureText("rate-limit-403.json"), kExampleHeader);
    // Starts from an empty catalogue and takes over just the two parts that the header fills.
    FirmwareCatalogue expected;
    expected.vtx_name_list[0] = ExampleCatalogue().vtx_name_list[0];
    expected.vtx_id_list = ExampleCatalogue().vtx_id_list;
    EXPECT_EQ(BuildCatalogue(), expected);
}

TEST(CurrentCatalogue, CopiesAnswerFromTheInstalledCatalogue) {
    InstallCatalogue(ExampleCatalogue());
    EXPECT_EQ(CopyCatalogue(), ExampleCatalogue());
    EXPECT_EQ(CopyVersionList(), (std::vector<std::string>{"Choose a Version", "2.1.0", "2.0.0"}));
    // The index is that of the version list, placeholder included: 0 is the header's list, 1 is
    // 2.1.0 and 2 is 2.0.0. Index 3 is one past the end and, like -1, gives an empty list without
    // even the placeholder.
    EXPECT_EQ(CopyVtxList(2), (std::vector<std::string>{"Choose a VTX", "beta_lite"}));
    EXPECT_EQ(CopyVtxList(3), std::vector<std::string>{});
    EXPECT_EQ(CopyVtxList(-1), std::vector<std::string>{});
    EXPECT_EQ(CopyVtxId("alpha_race"), 33);
    // The placeholder is no model, and -1 tells a caller that a name has no id.
    EXPECT_EQ(CopyVtxId("Choose a VTX"), -1);
    EXPECT_EQ(CopyFirmwareLink("2.0.0", "beta_lite"),
              (ArchiveLink{"https://github.com/nim-brel/nimbrel-vtx/releases/download/2.0.0/beta_lite.zip", ""}));
    // alpha_race exists in 2.1.0 but not in 2.0.0. A known model in the wrong release and an
    // unknown release both give an empty link.
    EXPECT_EQ(CopyFirmwareLink("2.0.0", "alpha_race"), ArchiveLink{});
    EXPECT_EQ(CopyFirmwareLink("9.9.9", "beta_lite"), ArchiveLink{});
    EXPECT_EQ(CopyVtxIdList(), ExampleCatalogue().vtx_id_list.entries());
    // The digest comes with its address.
    InstallCatalogue(ServedCatalogue());
    // Binding a reference to a member of the temporary keeps that whole catalogue alive until the
    // test ends, so the references taken from it below stay valid.
    const auto& digests = ServedCatalogue().firmware_digest_list;
    // Stops the test here if the map is empty, as begin() must not be dereferenced then.
    ASSERT_FALSE(digests.empty());
    const auto& [tag, archives] = *digests.begin();
    const auto& [name, sha256] = *archives.begin();
    EXPECT_EQ(CopyFirmwareLink(tag, name), (ArchiveLink{ServedCatalogue().firmware_link_list.at(tag).at(name), sha256}));
    // The installed catalogue outlives the test, so an empty one is put back for the tests that
    // follow.
    InstallCatalogue(FirmwareCatalogue{});
}

// A reader copying while the worker installs sees one whole catalogue or the other, never a mix.
TEST(CurrentCatalogue, CopiesNeverMixTwoCatalogues) {
    const FirmwareCatalogue first = ExampleCatalogue();
    FirmwareCatalogue second = ServedCatalogue();
    std::atomic<bool> stop{false};
    InstallCatalogue(first);
    std::thread installer([&] {
        // Even rounds install second and odd ones first, so the very first round already changes
        // what the reader sees.
        for (int i = 0; i < 2000; ++i) InstallCatalogue(i % 2 ? first : second);
        stop = true;
    });
    // Counted and checked once after the loop, so a broken lock gives one failure and not
    // thousands.
    int mixed = 0;
    while (!stop) {
        const FirmwareCatalogue copy = CopyCatalogue();
        if (!(copy == first || copy == second)) ++mixed;
        // An install may fall between the two copies, so this one is compared with both catalogues
        // by itself and not with the copy above.
        const auto versions = CopyVersionList();
        if (versions != first.version_list && versions != second.version_list) ++mixed;
    }
    // The thread uses this test's locals by reference and must have ended before they go.
    installer.join();
    EXPECT_EQ(mixed, 0);
    InstallCatalogue(FirmwareCatalogue{});
}

}  // namespace
