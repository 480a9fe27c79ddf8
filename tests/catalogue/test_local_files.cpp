// The stored catalogue pair, replaced whole, also when a store was cut short.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "LocalFiles.h"
#include "Readers.h"
#include "SimWorkdir.h"
#include "TestData.h"

namespace fs = std::filesystem;

namespace {

void WriteText(const fs::path& path, const std::string& text) { write_file(path, {text.begin(), text.end()}); }

class CatalogueStore : public testing::Test {
protected:
    void SetUp() override {
        StoreCatalogueFiles(kExampleReleases, kExampleHeader);
        new_releases_ = FixtureText("releases.json");
        new_header_ = kServedHeader;
    }

    void ExpectOldPair() {
        EXPECT_EQ(file_text("Data/Github/releases.json"), kExampleReleases);
        EXPECT_EQ(file_text("Data/Github/common"), kExampleHeader);
    }
    void ExpectNewPair() {
        EXPECT_EQ(file_text("Data/Github/releases.json"), new_releases_);
        EXPECT_EQ(file_text("Data/Github/common"), new_header_);
    }

    SimWorkdir dir_{false};
    std::string new_releases_;
    std::string new_header_;
};

TEST_F(CatalogueStore, StoresBothFilesOrNeither) {
    {
        NewCatalogueFiles files;
        ASSERT_EQ(files.error(), "");
        files.releases().write(new_releases_.data(), new_releases_.size());
        files.header().write(new_header_.data(), new_header_.size());
        // Abandoned before store(): what was written goes.
    }
    ExpectOldPair();
    EXPECT_EQ(folder_entries("Data/Github"), (std::vector<std::string>{"common", "releases.json"}));

    NewCatalogueFiles files;
    files.releases().write(new_releases_.data(), new_releases_.size());
    files.header().write(new_header_.data(), new_header_.size());
    ASSERT_TRUE(files.store()) << files.error();
    ExpectNewPair();
    // The release list's ETag goes with the pair.
    EXPECT_EQ(folder_entries("Data/Github"), (std::vector<std::string>{"common", "releases.etag", "releases.json"}));
}

// What a crash leaves, as the folders show it; the next read of the catalogue finishes a store
// past its deciding rename and leaves one that had not come so far.
TEST_F(CatalogueStore, ReadAfterACrashFindsTheOldPairOrTheNewOne) {
    struct Row {
        const char* when;
        const char* folder;
        bool releases_left;  // the new release list still in that folder
        bool header_left;
        bool new_pair;
    };
    const Row rows[] = {
        {"before the deciding rename", ".new-7", true, true, false},
        {"right after it", ".new", true, true, true},
        {"after the release list was put in place", ".new", false, true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.when);
        StoreCatalogueFiles(kExampleReleases, kExampleHeader);
        const fs::path folder = fs::path("Data/Github") / row.folder;
        fs::create_directories(folder);
        if (row.releases_left) {
            WriteText(folder / "releases.json", new_releases_);
        } else {
            WriteText("Data/Github/releases.json", new_releases_);
        }
        if (row.header_left) WriteText(folder / "common", new_header_);

        const FirmwareCatalogue built = BuildCatalogue();
        if (row.new_pair) {
            ExpectNewPair();
            EXPECT_EQ(built, ServedCatalogue());
            EXPECT_FALSE(fs::exists(folder));
        } else {
            ExpectOldPair();
            EXPECT_EQ(built, ExampleCatalogue());
            fs::remove_all(folder);
        }
    }
}

}  // namespace
