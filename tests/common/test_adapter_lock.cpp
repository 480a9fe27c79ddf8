// The adapter lock: one holder per adapter, in the adapter's own folder or in the one the machine
// shares, naming its holder; what is planted at a lock's name is refused and said as such, and the
// words in a lock's file count only when they are the holder's own.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "AdapterLock.h"
#include "SimWorkdir.h"

namespace fs = std::filesystem;

namespace {

const std::string kPid = std::to_string(getpid());
// What this process's lock says of it, up to the time it took it.
const std::string kNamed = "test_common (process " + kPid + ", working folder ";
// This process as the system tells it.
const std::string kProcess = "test_common (process " + kPid + ")";
constexpr uid_t kNobody = 65534;

// A lock's file held by this process through a descriptor of its own, as another program holding
// it would, with `words` in it.
class HeldFile {
public:
    HeldFile(const fs::path& path, const std::string& words) {
        std::ofstream(path) << words;
        fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_EQ(flock(fd_, LOCK_EX | LOCK_NB), 0) << path;
    }
    ~HeldFile() { close(fd_); }
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;

private:
    int fd_ = -1;
};

TEST(AdapterLock, OneHolderAtATimeWhoIsNamed) {
    const TempFolder state;
    struct Row {
        const char* name;
        AdapterLock::Name lock;
        AdapterLock::Name other;  // another adapter beside it
        fs::path file;
    };
    const Row rows[] = {
        {"in the adapter's own folder", {"sim-0", state.path()}, {"sim-1", state.path()}, state.path() / "nimbrel-sim-0.lock"},
        {"in the folder the machine shares", {"test-" + kPid + "-0", {}}, {"test-" + kPid + "-1", {}},
         "/run/lock/nimbrel-test-" + kPid + "-0.lock"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        AdapterLock::Refusal refusal;
        auto first = AdapterLock::try_take(row.lock, refusal);
        ASSERT_TRUE(first) << refusal.text;
        EXPECT_EQ(AdapterLock::place(row.lock), row.file.string());
        EXPECT_EQ(fs::status(row.file).permissions(), fs::perms::owner_read | fs::perms::owner_write |
                                                          fs::perms::group_read | fs::perms::others_read)
            << "every user must be able to open the lock";

        EXPECT_FALSE(AdapterLock::try_take(row.lock, refusal));
        EXPECT_TRUE(refusal.held);
        EXPECT_EQ(refusal.text.rfind(kNamed + fs::current_path().string() + ") since ", 0), 0u) << refusal.text;

        auto other = AdapterLock::try_take(row.other, refusal);
        EXPECT_TRUE(other) << "another adapter's lock is another lock: " << refusal.text;

        first.reset();
        EXPECT_FALSE(fs::exists(row.file)) << "a lock nobody holds left its file";
        EXPECT_TRUE(AdapterLock::try_take(row.lock, refusal)) << refusal.text;
    }
}

// What another user could have put at a lock's name: each refusal names the lock and why, and
// nothing goes through to where it leads.
TEST(AdapterLock, RefusesWhatIsPlantedAtItsName) {
    const TempFolder state;
    const AdapterLock::Name name{"sim-0", state.path()};
    const fs::path file = state.path() / "nimbrel-sim-0.lock";
    const fs::path elsewhere = state.path() / "elsewhere";
    struct Row {
        const char* name;
        void (*plant)(const fs::path& file, const fs::path& elsewhere);
        const char* why;
    };
    const Row rows[] = {
        {"a link", [](const fs::path& at, const fs::path& to) { fs::create_symlink(to, at); }, "it is a link"},
        // Opened as a reader would wait for a writer.
        {"a FIFO", [](const fs::path& at, const fs::path&) { ASSERT_EQ(mkfifo(at.c_str(), 0666), 0); },
         "it is no regular file"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        row.plant(file, elsewhere);
        AdapterLock::Refusal refusal;
        EXPECT_FALSE(AdapterLock::try_take(name, refusal));
        EXPECT_FALSE(refusal.held);
        EXPECT_EQ(refusal.text, "cannot open the adapter lock at " + file.string() + ": " + row.why);
        EXPECT_FALSE(fs::exists(elsewhere));
        fs::remove(file);
    }
}

// Whoever holds a lock writes its words; a file left by a holder that was killed, or written by
// one that does not hold it, names no one: the kernel's holder is named instead. Whatever the
// words, they reach the log and the terminal escaped.
TEST(AdapterLock, BelievesOnlyTheHoldersOwnWords) {
    const TempFolder state;
    const AdapterLock::Name name{"sim-0", state.path()};
    struct Row {
        const char* name;
        std::string words;
        std::string named;
    };
    const Row rows[] = {
        {"the holder's", kPid + "\nnimbrel (process 7) since then\n", "nimbrel (process 7) since then"},
        {"with terminal controls", kPid + "\nnimbrel\x1b]0;owned\x07\n", "nimbrel\\x1B]0;owned\\x07"},
        {"of a process that does not hold it", "1\nnimbrel (process 1)\n", kProcess},
        {"without a process", "nimbrel (process 1)\n", kProcess},
        {"none", "", kProcess},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const HeldFile held(state.path() / "nimbrel-sim-0.lock", row.words);
        AdapterLock::Refusal refusal;
        EXPECT_FALSE(AdapterLock::try_take(name, refusal));
        EXPECT_TRUE(refusal.held);
        EXPECT_EQ(refusal.text, row.named);
    }
}

// A file that another user's program left (it was killed) locks no one out, and is not written:
// words in another user's file are believed by no one. While this process holds it, the others
// are told the holder as the system names it.
TEST(AdapterLock, AFileOfAnotherUserIsNoObstacle) {
    if (geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user; not run as this user";
    const TempFolder state;
    const fs::path file = state.path() / "nimbrel-sim-0.lock";
    const std::string left = "4242\nnimbrel (process 4242, working folder /srv) since then\n";
    std::ofstream(file) << left;
    ASSERT_EQ(chown(file.c_str(), kNobody, kNobody), 0);
    const AdapterLock::Name name{"sim-0", state.path()};
    AdapterLock::Refusal refusal;
    auto held = AdapterLock::try_take(name, refusal);
    ASSERT_TRUE(held) << refusal.text;
    EXPECT_EQ(file_text(file), left);
    {
        const HeldFile own(state.path() / "nimbrel-sim-1.lock", kPid + "\nthe words\n");
        ASSERT_EQ(chown((state.path() / "nimbrel-sim-1.lock").c_str(), kNobody, kNobody), 0);
        EXPECT_FALSE(AdapterLock::try_take({"sim-1", state.path()}, refusal));
        EXPECT_EQ(refusal.text, kProcess) << "words in another user's file were believed";
    }
    EXPECT_FALSE(AdapterLock::try_take(name, refusal));
    EXPECT_EQ(refusal.text, kProcess);
}

}  // namespace
