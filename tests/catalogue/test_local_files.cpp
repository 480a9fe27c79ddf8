// The stored catalogue pair, replaced whole, also when a store was cut short.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "LocalFiles.h"
#include "Readers.h"
#include "Sha256.h"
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

// The ETag is sent back only for the release list it came with.
TEST_F(CatalogueStore, TheEtagBelongsToTheListItCameWith) {
    {
        NewCatalogueFiles files;
        files.releases().write(new_releases_.data(), new_releases_.size());
        files.header().write(new_header_.data(), new_header_.size());
        const std::string record = ReleasesEtagRecord("\"v7\"", Sha256::of(new_releases_));
        files.releases_etag().write(record.data(), record.size());
        ASSERT_TRUE(files.store()) << files.error();
    }
    const auto stored = StoredReleasesWithEtag();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->body, new_releases_);
    EXPECT_EQ(stored->etag, "\"v7\"");

    struct Row {
        const char* what;
        const char* releases;  // the stored release list, nullptr for none
        const char* record;    // releases.etag, nullptr for the one stored above
    };
    const std::string stored_record = file_text("Data/Github/releases.etag");
    const Row rows[] = {
        {"a list put there by hand", kExampleReleases, nullptr},
        {"a damaged list", "[{\"tag_name\": ", nullptr},
        {"an ETag kept alone, as an older version did", nullptr, "\"v7\""},
        {"no ETag", nullptr, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        WriteText("Data/Github/releases.json", row.releases ? row.releases : new_releases_);
        WriteText("Data/Github/releases.etag", row.record ? row.record : stored_record);
        const auto found = StoredReleasesWithEtag();
        ASSERT_TRUE(found);
        EXPECT_EQ(found->body, row.releases ? row.releases : new_releases_);
        EXPECT_EQ(found->etag, "");
    }
    fs::remove("Data/Github/releases.json");
    EXPECT_FALSE(StoredReleasesWithEtag());
}

// A file of the pair that cannot be put in place stops the others after it, the ETag's record
// among them; the store finishes once it can.
TEST_F(CatalogueStore, AStoreThatCannotFinishStopsAtTheFileInTheWay) {
    const fs::path pending = "Data/Github/.new";
    fs::create_directories(pending);
    WriteText(pending / "releases.json", new_releases_);
    WriteText(pending / "common", new_header_);
    WriteText(pending / "releases.etag", ReleasesEtagRecord("\"v8\"", Sha256::of(new_releases_)));
    // A folder that is not empty cannot be replaced by a file.
    fs::remove("Data/Github/common");
    WriteText("Data/Github/common/left.txt", "in the way\n");

    std::string reason;
    EXPECT_FALSE(FinishCatalogueStore(&reason));
    EXPECT_NE(reason.find("Data/Github/.new/common in place: "), std::string::npos) << reason;
    EXPECT_EQ(file_text("Data/Github/releases.json"), new_releases_);
    EXPECT_EQ(folder_entries(pending), (std::vector<std::string>{"common", "releases.etag"}));
    EXPECT_FALSE(fs::exists("Data/Github/releases.etag"));
    // Meanwhile the catalogue is the new pair's: its release list in place, its header where it waits.
    EXPECT_EQ(BuildCatalogue(), ServedCatalogue());
    EXPECT_EQ(StoredReleasesWithEtag()->etag, "\"v8\"");

    fs::remove_all("Data/Github/common");
    EXPECT_TRUE(FinishCatalogueStore(&reason));
    ExpectNewPair();
    EXPECT_FALSE(fs::exists(pending));
    EXPECT_EQ(StoredReleasesWithEtag()->etag, "\"v8\"");
}

}  // namespace
