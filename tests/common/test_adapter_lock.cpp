// The adapter lock: one holder per adapter name, in a folder of this user's alone, naming its
// holder; a folder another user could read or replace is refused, and said as such.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "AdapterLock.h"
#include "SimWorkdir.h"

namespace fs = std::filesystem;

namespace {

TEST(AdapterLock, OneHolderAtATimeWhoIsNamed) {
    const RuntimeFolder runtime;
    AdapterLock::Refusal refusal;
    auto first = AdapterLock::try_take("usb-1-1.4", refusal);
    ASSERT_TRUE(first) << refusal.text;
    EXPECT_EQ(AdapterLock::place("usb-1-1.4"), (runtime.locks() / "usb-1-1.4.lock").string());
    EXPECT_EQ(fs::status(runtime.locks()).permissions(), fs::perms::owner_all);

    EXPECT_FALSE(AdapterLock::try_take("usb-1-1.4", refusal));
    EXPECT_TRUE(refusal.held);
    const std::string named = "test_common (process " + std::to_string(getpid()) + ", working folder " +
                              fs::current_path().string() + ") since ";
    EXPECT_EQ(refusal.text.rfind(named, 0), 0u) << refusal.text;

    auto other = AdapterLock::try_take("usb-1-1.5", refusal);
    EXPECT_TRUE(other) << "another adapter's lock is another lock: " << refusal.text;

    first.reset();
    EXPECT_FALSE(fs::exists(runtime.locks() / "usb-1-1.4.lock")) << "a lock nobody holds left its file";
    EXPECT_TRUE(AdapterLock::try_take("usb-1-1.4", refusal)) << refusal.text;
}

TEST(AdapterLock, LivesInTmpWithoutARuntimeFolder) {
    const RuntimeFolder runtime;
    const std::string tmp = "/tmp/nimbrel-" + std::to_string(geteuid()) + "/sim-0.lock";
    for (const char* value : {"", "relative/folder"}) {
        setenv("XDG_RUNTIME_DIR", value, 1);
        EXPECT_EQ(AdapterLock::place("sim-0"), tmp) << value;
    }
    unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(AdapterLock::place("sim-0"), tmp);
}

// What another user could have put in the way: each refusal names the lock and why.
TEST(AdapterLock, RefusesAFolderOrFileThatIsNotThisUsersOwn) {
    const RuntimeFolder runtime;
    const TempFolder elsewhere;
    const std::string prefix = "cannot open the adapter lock at " + (runtime.locks() / "usb-1-2.lock").string() + ": ";
    AdapterLock::Refusal refusal;

    fs::create_directory_symlink(elsewhere.path(), runtime.locks());
    EXPECT_FALSE(AdapterLock::try_take("usb-1-2", refusal));
    EXPECT_FALSE(refusal.held);
    EXPECT_EQ(refusal.text, prefix + runtime.locks().string() + " is a link or no folder");
    EXPECT_TRUE(fs::is_empty(elsewhere.path())) << "a lock went through the link";
    fs::remove(runtime.locks());

    fs::create_directory(runtime.locks());
    fs::create_symlink(elsewhere.path() / "planted", runtime.locks() / "usb-1-2.lock");
    EXPECT_FALSE(AdapterLock::try_take("usb-1-2", refusal));
    EXPECT_EQ(refusal.text, prefix + "it is a link");
    EXPECT_FALSE(fs::exists(elsewhere.path() / "planted"));
    fs::remove(runtime.locks() / "usb-1-2.lock");

    // Opened up by someone: made this user's alone again.
    fs::permissions(runtime.locks(), fs::perms::all);
    EXPECT_TRUE(AdapterLock::try_take("usb-1-2", refusal)) << refusal.text;
    EXPECT_EQ(fs::status(runtime.locks()).permissions(), fs::perms::owner_all);
}

TEST(AdapterLock, RefusesAFolderOfAnotherUser) {
    if (geteuid() != 0) GTEST_SKIP() << "only root can give a folder to another user; not run as this user";
    const RuntimeFolder runtime;
    fs::create_directory(runtime.locks());
    constexpr uid_t kNobody = 65534;
    ASSERT_EQ(chown(runtime.locks().c_str(), kNobody, kNobody), 0);
    AdapterLock::Refusal refusal;
    EXPECT_FALSE(AdapterLock::try_take("usb-1-2", refusal));
    EXPECT_FALSE(refusal.held);
    EXPECT_EQ(refusal.text, "cannot open the adapter lock at " + (runtime.locks() / "usb-1-2.lock").string() + ": " +
                                runtime.locks().string() + " belongs to another user (uid 65534)");
    EXPECT_TRUE(fs::is_empty(runtime.locks()));
}

}  // namespace
