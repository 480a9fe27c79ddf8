// A file written beside its target and renamed over it: never through a link, never half.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ReplacingFile.h"
#include "SimWorkdir.h"

namespace fs = std::filesystem;

namespace {

// The braces build a byte vector from the characters, so the text is stored as it stands, with no
// newline or terminator added.
void WriteText(const fs::path& path, const std::string& text) { write_file(path, {text.begin(), text.end()}); }

TEST(ReplacingFile, ReplacesALinkAtTheTargetInsteadOfWritingThroughIt) {
    const TempFolder folder;
    const fs::path elsewhere = folder.path() / "elsewhere.txt";
    const fs::path target = folder.path() / "Data" / "notes.txt";
    WriteText(elsewhere, "not ours");
    fs::create_directories(target.parent_path());
    // A write that followed the link would land in elsewhere.txt, which is why that file's text is
    // checked again after the commit.
    fs::create_symlink(elsewhere, target);

    ReplacingFile file(target);
    ASSERT_TRUE(file.good()) << file.error();
    EXPECT_TRUE(file.write("new", 3));
    // Nothing shows at the target before the commit.
    EXPECT_TRUE(fs::is_symlink(target));
    ASSERT_TRUE(file.commit()) << file.error();

    EXPECT_EQ(file_text(elsewhere), "not ours");
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(file_text(target), "new");
    // The name list shows that no helper file stays beside the target after the rename.
    EXPECT_EQ(folder_entries(target.parent_path()), std::vector<std::string>{"notes.txt"});
}

TEST(ReplacingFile, LeavesTheTargetAsItWasUnlessCommitted) {
    const TempFolder folder;
    const fs::path target = folder.path() / "stored";
    WriteText(target, "old");
    {
        ReplacingFile file(target);
        // Only the first 4 bytes, "half", are passed, and the block ends without a commit, so the
        // destructor has to discard them.
        EXPECT_TRUE(file.write("half of it", 4));
    }
    EXPECT_EQ(file_text(target), "old");
    EXPECT_EQ(folder_entries(folder.path()), std::vector<std::string>{"stored"});

    // A folder where the target should be: the rename fails, and the new file goes.
    fs::create_directory(folder.path() / "taken");
    {
        // Opening and writing still succeed here because the parent folder exists. Only the rename
        // in commit() meets the folder, and a file cannot be renamed over one.
        ReplacingFile file(folder.path() / "taken");
        EXPECT_TRUE(file.write("x", 1));
        EXPECT_FALSE(file.commit());
        EXPECT_NE(file.error().find("taken"), std::string::npos) << file.error();
    }
    EXPECT_EQ(folder_entries(folder.path()), (std::vector<std::string>{"stored", "taken"}));

    // With no parent folder there is nowhere to create the new file, so the failure already shows
    // after construction, through good() and error().
    const ReplacingFile nowhere(folder.path() / "missing" / "file");
    EXPECT_FALSE(nowhere.good());
    EXPECT_NE(nowhere.error().find("missing"), std::string::npos) << nowhere.error();
}

}  // namespace
