#include "AdapterLock.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>

#include "Log.h"
#include "platform.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

// What the lock file says while it is held: enough for the other program to name its owner.
std::string owner_text() {
    return format_text("%s (process %lu) since %s", platform::this_program_name().c_str(),
                       static_cast<unsigned long>(platform::this_process_id()), local_time_text(std::time(nullptr)).c_str());
}

// The holder's own words, cut to one line of reasonable length.
std::string holder_text(std::string text) {
    text = text.substr(0, std::min(text.find_first_of("\r\n"), std::size_t{200}));
    return text.empty() ? "another process" : text;
}

}  // namespace

#if defined(_WIN32)
struct AdapterLock::Handle {
    HANDLE file = INVALID_HANDLE_VALUE;
    ~Handle() {
        if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    }
};

namespace {
// Windows locks are mandatory: a locked byte cannot be read by another process. The lock sits
// far past the owner text, so the other program can still read who holds it.
constexpr DWORD kLockOffsetHigh = 1;

std::string read_holder(HANDLE file) {
    std::array<char, 256> text{};
    DWORD got = 0;
    OVERLAPPED at{};
    if (ReadFile(file, text.data(), static_cast<DWORD>(text.size() - 1), &got, &at) == 0) got = 0;
    return holder_text(std::string(text.data(), got));
}
}  // namespace

std::unique_ptr<AdapterLock> AdapterLock::try_take(const fs::path& path, std::string& holder) {
    std::error_code error;
    fs::create_directories(path.parent_path(), error);
    auto handle = std::make_unique<Handle>();
    handle->file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle->file == INVALID_HANDLE_VALUE) {
        holder = format_text("the lock file %s cannot be opened (Windows error %lu)", platform::utf8_of(path).c_str(), GetLastError());
        return nullptr;
    }
    OVERLAPPED range{};
    range.OffsetHigh = kLockOffsetHigh;
    if (LockFileEx(handle->file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &range) == 0) {
        holder = read_holder(handle->file);
        return nullptr;
    }
    const std::string owner = owner_text() + "\n";
    DWORD written = 0;
    OVERLAPPED start{};
    WriteFile(handle->file, owner.data(), static_cast<DWORD>(owner.size()), &written, &start);
    SetFilePointer(handle->file, static_cast<LONG>(owner.size()), nullptr, FILE_BEGIN);
    SetEndOfFile(handle->file);
    return std::unique_ptr<AdapterLock>(new AdapterLock(std::move(handle)));
}
#else
struct AdapterLock::Handle {
    int fd = -1;
    ~Handle() {
        if (fd >= 0) close(fd);
    }
};

std::unique_ptr<AdapterLock> AdapterLock::try_take(const fs::path& path, std::string& holder) {
    std::error_code error;
    fs::create_directories(path.parent_path(), error);
    auto handle = std::make_unique<Handle>();
    // No link is followed: the lock file is ours, not whatever a link under ./Data/ names.
    handle->fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (handle->fd < 0) {
        holder = format_text("the lock file %s cannot be opened: %s", platform::utf8_of(path).c_str(), std::strerror(errno));
        return nullptr;
    }
    if (flock(handle->fd, LOCK_EX | LOCK_NB) != 0) {
        const int cause = errno;
        if (cause != EWOULDBLOCK) {
            holder = format_text("the lock file %s cannot be locked: %s", platform::utf8_of(path).c_str(), std::strerror(cause));
            return nullptr;
        }
        std::array<char, 256> text{};
        const ssize_t got = pread(handle->fd, text.data(), text.size() - 1, 0);
        holder = holder_text(std::string(text.data(), got > 0 ? static_cast<std::size_t>(got) : 0));
        return nullptr;
    }
    const std::string owner = owner_text() + "\n";
    if (ftruncate(handle->fd, 0) != 0 || pwrite(handle->fd, owner.data(), owner.size(), 0) < 0) {
        log_warn("the lock file %s cannot say who holds it: %s", platform::utf8_of(path).c_str(), std::strerror(errno));
    }
    return std::unique_ptr<AdapterLock>(new AdapterLock(std::move(handle)));
}
#endif

AdapterLock::AdapterLock(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}

AdapterLock::~AdapterLock() = default;
