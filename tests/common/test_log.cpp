// The log file shared by two processes in one working folder (the window and a command line):
// each rotates by the file's size on disk, and keeps writing into the file of that name.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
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

}  // namespace
