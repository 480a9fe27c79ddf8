#include "AdapterLock.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <utility>

#include "Escape.h"
#include "Log.h"
#include "platform.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

// The most of the holder's words another program reads.
constexpr std::size_t kOwnerBytes = 512;

// What the holder leaves while it holds the lock: enough for another program to name it.
std::string owner_text() {
    std::error_code error;
    const std::string folder = platform::utf8_of(fs::current_path(error));
    return escaped(format_text("%s (process %lu, working folder %s) since %s", platform::this_program_name().c_str(),
                               static_cast<unsigned long>(platform::this_process_id()), folder.c_str(),
                               local_time_text(std::time(nullptr)).c_str()))
        .substr(0, kOwnerBytes - 1);
}

// The holder's own words, cut to their first line.
std::string holder_text(std::string text) {
    text = text.substr(0, text.find_first_of(std::string_view("\r\n\0", 3)));
    return text.empty() ? "another process" : text;
}

std::string cannot_open(const std::string& place, const std::string& why) {
    return "cannot open the adapter lock at " + place + ": " + why;
}

}  // namespace

#if defined(_WIN32)
namespace {

// The names are ASCII: the adapter's name is made of letters, digits and dashes.
std::wstring wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

std::string owner_place(const std::string& name) { return AdapterLock::place(name) + "-owner"; }

std::string read_owner(const std::string& name) {
    const HANDLE mapping = OpenFileMappingW(FILE_MAP_READ, FALSE, wide(owner_place(name)).c_str());
    if (mapping == nullptr) return holder_text("");
    std::string text;
    if (const void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, kOwnerBytes)) {
        const char* bytes = static_cast<const char*>(view);
        text.assign(bytes, std::find(bytes, bytes + kOwnerBytes, '\0'));
        UnmapViewOfFile(view);
    }
    CloseHandle(mapping);
    return holder_text(text);
}

}  // namespace

struct AdapterLock::Handle {
    HANDLE mutex = nullptr;
    HANDLE owner = nullptr;  // the holder's words, in shared memory that lives as long as it does
    ~Handle() {
        if (owner != nullptr) CloseHandle(owner);
        if (mutex != nullptr) CloseHandle(mutex);
    }
};

std::string AdapterLock::place(const std::string& name) { return "Local\\nimbrel-adapter-" + name; }

// The mutex is held by existing: whoever creates it holds the lock until its handle closes. A
// mutex's ownership would belong to one thread, and the thread that first finds the adapter is not
// always the one that lives longest.
std::unique_ptr<AdapterLock> AdapterLock::try_take(const std::string& name, Refusal& refusal) {
    auto handle = std::make_unique<Handle>();
    handle->mutex = CreateMutexW(nullptr, FALSE, wide(place(name)).c_str());
    if (handle->mutex == nullptr) {
        refusal = {false, cannot_open(place(name), format_text("Windows error %lu", GetLastError()))};
        return nullptr;
    }
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        handle.reset();
        refusal = {true, read_owner(name)};
        return nullptr;
    }
    handle->owner = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, static_cast<DWORD>(kOwnerBytes),
                                       wide(owner_place(name)).c_str());
    void* view = handle->owner != nullptr ? MapViewOfFile(handle->owner, FILE_MAP_WRITE, 0, 0, kOwnerBytes) : nullptr;
    if (view != nullptr) {
        const std::string owner = owner_text();
        std::copy(owner.begin(), owner.end(), static_cast<char*>(view));
        UnmapViewOfFile(view);
    } else {
        log_warn("the adapter lock %s cannot say who holds it (Windows error %lu)", place(name).c_str(), GetLastError());
    }
    return std::unique_ptr<AdapterLock>(new AdapterLock(name, std::move(handle)));
}
#else
namespace {

// $XDG_RUNTIME_DIR/nimbrel, the user's own runtime folder, else /tmp/nimbrel-<uid>.
fs::path lock_folder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && fs::path(runtime).is_absolute()) return fs::path(runtime) / "nimbrel";
    return "/tmp/nimbrel-" + std::to_string(geteuid());
}

std::string file_name(const std::string& name) { return name + ".lock"; }

// A descriptor that closes itself.
struct Descriptor {
    int fd = -1;
    explicit Descriptor(int opened = -1) : fd(opened) {}
    Descriptor(Descriptor&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        std::swap(fd, other.fd);
        return *this;
    }
    ~Descriptor() {
        if (fd >= 0) close(fd);
    }
};

// The lock folder, opened, when it is this user's own real folder; else `why` says what it is.
// Another user who made /tmp/nimbrel-<uid> first, or put a link there, could otherwise read or
// replace the locks.
Descriptor open_folder(const fs::path& folder, std::string& why) {
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        why = std::strerror(errno);
        return Descriptor();
    }
    Descriptor dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (dir.fd < 0 || fstat(dir.fd, &info) != 0) {
        why = errno == ELOOP || errno == ENOTDIR ? folder.string() + " is a link or no folder" : std::strerror(errno);
        return Descriptor();
    }
    if (info.st_uid != geteuid()) {
        why = format_text("%s belongs to another user (uid %lu)", folder.c_str(), static_cast<unsigned long>(info.st_uid));
        return Descriptor();
    }
    if ((info.st_mode & 0777) != 0700 && fchmod(dir.fd, 0700) != 0) {
        why = format_text("%s cannot be made private: %s", folder.c_str(), std::strerror(errno));
        return Descriptor();
    }
    return dir;
}

bool same_file(int fd, int dir, const std::string& file) {
    struct stat held {};
    struct stat there {};
    return fstat(fd, &held) == 0 && fstatat(dir, file.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
           held.st_dev == there.st_dev && held.st_ino == there.st_ino;
}

}  // namespace

struct AdapterLock::Handle {
    Descriptor dir;
    Descriptor file;
    std::string file_name;
    // The file goes while it is still locked: a program that opened it meanwhile finds its lock
    // on a file no longer there and opens again. So the folder keeps no file of a lock nobody holds.
    ~Handle() {
        if (file.fd >= 0) unlinkat(dir.fd, file_name.c_str(), 0);
    }
};

std::string AdapterLock::place(const std::string& name) { return (lock_folder() / file_name(name)).string(); }

std::unique_ptr<AdapterLock> AdapterLock::try_take(const std::string& name, Refusal& refusal) {
    const std::string path = place(name);
    std::string why;
    auto handle = std::make_unique<Handle>();
    handle->dir = open_folder(lock_folder(), why);
    handle->file_name = file_name(name);
    if (handle->dir.fd < 0) {
        refusal = {false, cannot_open(path, why)};
        return nullptr;
    }
    // Three tries: each one lost means a holder let go and unlinked the file in between.
    for (int attempt = 0; attempt < 3; ++attempt) {
        Descriptor file(openat(handle->dir.fd, handle->file_name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (file.fd < 0) {
            refusal = {false, cannot_open(path, errno == ELOOP ? "it is a link" : std::strerror(errno))};
            return nullptr;
        }
        if (flock(file.fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK) {
                refusal = {false, cannot_open(path, std::strerror(errno))};
                return nullptr;
            }
            std::array<char, kOwnerBytes> text{};
            const ssize_t got = pread(file.fd, text.data(), text.size(), 0);
            refusal = {true, holder_text(std::string(text.data(), got > 0 ? static_cast<std::size_t>(got) : 0))};
            return nullptr;
        }
        if (!same_file(file.fd, handle->dir.fd, handle->file_name)) continue;
        const std::string owner = owner_text() + "\n";
        if (ftruncate(file.fd, 0) != 0 || pwrite(file.fd, owner.data(), owner.size(), 0) < 0) {
            log_warn("the adapter lock %s cannot say who holds it: %s", path.c_str(), std::strerror(errno));
        }
        handle->file = std::move(file);
        return std::unique_ptr<AdapterLock>(new AdapterLock(name, std::move(handle)));
    }
    refusal = {true, holder_text("")};
    return nullptr;
}
#endif

AdapterLock::AdapterLock(std::string name, std::unique_ptr<Handle> handle)
    : name_(std::move(name)), handle_(std::move(handle)) {}

AdapterLock::~AdapterLock() = default;
