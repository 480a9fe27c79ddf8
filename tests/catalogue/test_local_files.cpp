// Replacing a stored catalogue file: content, times and permission bits come from the fetched file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>

#include <filesystem>
#include <string>

#include "LocalFiles.h"
#include "SimWorkdir.h"
#include "TestData.h"

namespace fs = std::filesystem;

namespace {

struct stat StatOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
    return info;
}

TEST(ReplaceStoredFile, TakesContentTimesAndPermissionsOfTheSource) {
    const TempFolder folder;
    const fs::path source = folder.path() / "fetched";
    const fs::path stored = folder.path() / "stored";
    write_file(source, {'n', 'e', 'w'});
    write_file(stored, {'o', 'l', 'd', ' ', 'f', 'i', 'l', 'e'});
    fs::permissions(source, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    fs::permissions(stored, fs::perms::all);
    // An access time older than the modification time: reading the file for the copy moves it
    // (relatime), so the times must be taken before the copy reads the source.
    const struct timespec times[2] = {{1000000000, 5000}, {1100000000, 7000}};
    ASSERT_EQ(utimensat(AT_FDCWD, source.c_str(), times, 0), 0);

    ASSERT_TRUE(ReplaceStoredFile(source.string(), stored.string()));

    // Before the content is read back, which would move the access time again.
    const struct stat info = StatOf(stored);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(info.st_atim.tv_sec, times[0].tv_sec);
    EXPECT_EQ(info.st_atim.tv_nsec, times[0].tv_nsec);
    EXPECT_EQ(info.st_mtim.tv_sec, times[1].tv_sec);
    EXPECT_EQ(info.st_mtim.tv_nsec, times[1].tv_nsec);
    EXPECT_FALSE(fs::exists(stored.string() + ".part"));
    const auto bytes = read_file(stored);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "new");
}

}  // namespace
