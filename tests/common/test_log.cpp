// The log file shared by two processes in one working folder (the window and a command line):
// each rotates by the file's size on disk, and keeps writing into the file of that name.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>

#include "Log.h"
#include "SimWorkdir.h"

namespace fs = std::filesystem;

namespace {

constexpr std::uintmax_t kRotateAt = 1 << 20;

// Another process of the same folder logs lines of about 1 KiB until the file has grown by
// `bytes`, rotating it on the way when it passes the limit.
void OtherProcessLogs(const fs::path& folder, std::uintmax_t bytes) {
    const pid_t child = fork();
    if (child == 0) {
        log_echo(false);
        log_open(folder);
        const std::string line(1000, 'o');
        for (std::uintmax_t written = 0; written < bytes; written += line.size() + 45) log_info("%s", line.c_str());
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

class SharedLog : public testing::Test {
protected:
    void SetUp() override {
        log_echo(false);
        log_open(folder_.path());
    }
    void TearDown() override { log_echo(true); }

    fs::path file(const char* name) const { return folder_.path() / name; }

    TempFolder folder_;
};

TEST_F(SharedLog, FollowsTheFileAnotherProcessStartedAndRotatesByItsSize) {
    log_info("first line of this process");
    // 1.5 MiB: the other process moves the file aside at 1 MiB and starts a new one.
    OtherProcessLogs(folder_.path(), kRotateAt + kRotateAt / 2);
    log_info("second line of this process");
    EXPECT_EQ(file_text(file("NimbrelProgrammer.log.1")).find("second line"), std::string::npos);
    EXPECT_NE(file_text(file("NimbrelProgrammer.log")).find("second line of this process"), std::string::npos);

    // The other process fills the new file nearly up: this process's next line moves it aside,
    // though it wrote only one line into it itself.
    OtherProcessLogs(folder_.path(), kRotateAt - fs::file_size(file("NimbrelProgrammer.log")) - 1100);
    ASSERT_LT(fs::file_size(file("NimbrelProgrammer.log")), kRotateAt);
    log_info("%s", std::string(2000, 't').c_str());
    EXPECT_LE(fs::file_size(file("NimbrelProgrammer.log.1")), kRotateAt);
    EXPECT_NE(file_text(file("NimbrelProgrammer.log.1")).find("second line of this process"), std::string::npos);
    EXPECT_LT(fs::file_size(file("NimbrelProgrammer.log")), 2100u);
}

// A file system of a few KiB that the log fills up, mounted for the test's time.
class FullDisk : public testing::Test {
protected:
    void SetUp() override {
        fs::create_directory(disk_);
        if (geteuid() != 0) GTEST_SKIP() << "skipped: a tmpfs is mounted by root only";
        if (mount("tmpfs", disk_.c_str(), "tmpfs", 0, "size=16k") != 0) {
            GTEST_SKIP() << "skipped: no tmpfs can be mounted here: " << std::strerror(errno);
        }
        mounted_ = true;
        log_echo(false);
    }
    void TearDown() override {
        log_open(folder_.path());
        log_echo(true);
        if (mounted_) umount2(disk_.c_str(), MNT_DETACH);
    }

    TempFolder folder_;
    fs::path disk_ = folder_.path() / "disk";
    bool mounted_ = false;
};

TEST_F(FullDisk, EachLineIsWrittenWholeOrNotAtAllAndTheFirstLostOneIsSaid) {
    log_open(disk_);
    testing::internal::CaptureStderr();
    // Lines of uneven lengths, so one reaches past the last free byte.
    for (int i = 0; i < 200; ++i) log_info("line %03d %s", i, std::string(static_cast<size_t>(90 + i % 7), 'x').c_str());
    const std::string said = testing::internal::GetCapturedStderr();
    const std::string text = file_text(disk_ / "NimbrelProgrammer.log");

    std::istringstream lines(text);
    const std::regex whole(R"(\S+ \[main\] INFO line (\d{3}) x{90,96})");
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        std::smatch found;
        ASSERT_TRUE(std::regex_match(line, found, whole)) << "a cut line: " << line;
        EXPECT_EQ(std::stoi(found[1]), count);
    }
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    EXPECT_GT(count, 50);
    EXPECT_LT(count, 200) << "the disk did not fill up";
    const std::string warning = "log: a line could not be written to " + (disk_ / "NimbrelProgrammer.log").string() +
                                " (No space left on device); lines that do not fit are left out of it\n";
    EXPECT_EQ(said, warning);
}

}  // namespace
