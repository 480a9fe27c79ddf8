// A file written beside its target and renamed over it: never through a link, never half.
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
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

// What a vfat, exFAT or SMB mount answers to a hard link, for every file of this process from now
// on: EPERM. A seccomp filter, so that no mount is needed to see it.
bool RefuseHardLinks() {
    sock_filter rules[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_linkat, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_link, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(rules)), rules};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Each check of the child process: said on standard error and ends it with status 1 when it fails.
void Require(bool holds, const std::string& what) {
    if (holds) return;
    std::fprintf(stderr, "%s\n", what.c_str());
    std::exit(1);
}

// A backup on such a mount: only a new file, put in place whole, never over another.
TEST(ReplacingFile, ANewFileOnlyWhereTheFileSystemHasNoHardLinks) {
    const TempFolder folder;
    const fs::path target = folder.path() / "backup.bin";
    const fs::path taken = folder.path() / "taken.bin";
    WriteText(taken, "older backup");
    EXPECT_EXIT(
        {
            Require(RefuseHardLinks(), "cannot install the seccomp filter");
            Require(link(taken.c_str(), (folder.path() / "probe").c_str()) != 0 && errno == EPERM,
                    "hard links still work");
            ReplacingFile fresh(target);
            const bool stored = fresh.write("bytes", 5) && fresh.commit_new();
            Require(stored, "a new file was refused: " + fresh.error());
            Require(file_text(target) == "bytes", "the new file is not whole");
            {
                ReplacingFile over(taken);
                Require(over.write("x", 1) && !over.commit_new(), "a file that is there was replaced");
                Require(over.error() == taken.string() + " exists already", "the refusal says " + over.error());
            }
            Require(file_text(taken) == "older backup", "the file that was there changed");
            Require(folder_entries(folder.path()) == std::vector<std::string>{"backup.bin", "taken.bin"},
                    "a new file was left beside");
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
}

// The folders a backup goes into are made level by level; a file in the way of one is said with
// the folder's path, and nothing below it is made.
TEST(ReplacingFile, MakesTheMissingFoldersOrSaysWhichCannotBe) {
    const TempFolder folder;
    std::string error;
    ASSERT_TRUE(make_folders_durably(folder.path() / "Data" / "Backup", error)) << error;
    EXPECT_TRUE(fs::is_directory(folder.path() / "Data" / "Backup"));
    EXPECT_TRUE(make_folders_durably(folder.path() / "Data" / "Backup", error)) << "a folder that is there: " << error;

    WriteText(folder.path() / "Data" / "Unfinished", "in the way");
    EXPECT_FALSE(make_folders_durably(folder.path() / "Data" / "Unfinished" / "below", error));
    EXPECT_EQ(error.find("cannot make the folder " + (folder.path() / "Data" / "Unfinished").string() + ": "), 0u) << error;
    EXPECT_FALSE(fs::exists(folder.path() / "Data" / "Unfinished" / "below"));
}

}  // namespace
