#include "ReplacingFile.h"

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <system_error>

#if defined(_WIN32)
#include <windows.h>
#include <direct.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "platform.h"

namespace fs = std::filesystem;

namespace {

// Names already taken (a file left by a process that died, or by another one running now) are
// passed over; this many in a row means something else is wrong.
constexpr int kNameAttempts = 100;

std::atomic<unsigned> name_counter{0};

#if defined(_WIN32)
int process_id() { return _getpid(); }
int create_new(const fs::path& path) {
    return _wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
}
long write_some(int fd, const char* data, std::size_t size) {
    constexpr std::size_t kLargest = 1u << 30;
    return _write(fd, data, static_cast<unsigned>(size < kLargest ? size : kLargest));
}
int sync_file(int fd) { return _commit(fd); }
int close_file(int fd) { return _close(fd); }
bool sync_folder(const fs::path&) { return true; }  // a rename on NTFS is journalled with the folder
int make_folder(const fs::path& folder) { return _wmkdir(folder.c_str()); }
#else
int process_id() { return static_cast<int>(getpid()); }
int create_new(const fs::path& path) { return open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666); }
long write_some(int fd, const char* data, std::size_t size) { return static_cast<long>(::write(fd, data, size)); }
int sync_file(int fd) { return fsync(fd); }
int close_file(int fd) { return close(fd); }
// Copies `from` into `to`, created here and now: O_EXCL refuses what is there, a link included.
// For a file system that can neither link nor rename without replacing. A copy that fails takes
// its part back; one cut short by a crash is short, which a backup's reader refuses for its size.
bool copy_to_new(const fs::path& from, const fs::path& to) {
    const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (out < 0) {
        const int cause = errno;
        close(in);
        errno = cause;
        return false;
    }
    char buffer[1 << 16];
    bool copied = true;
    for (;;) {
        const ssize_t got = read(in, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            copied = got == 0;
            break;
        }
        for (ssize_t done = 0; copied && done < got;) {
            const ssize_t put = ::write(out, buffer + done, static_cast<size_t>(got - done));
            if (put < 0 && errno == EINTR) continue;
            copied = put > 0;
            done += put > 0 ? put : 0;
        }
        if (!copied) break;
    }
    copied = copied && fsync(out) == 0;
    const int cause = errno;
    copied = close(out) == 0 && copied;
    close(in);
    if (!copied) {
        unlink(to.c_str());
        errno = cause;
    }
    return copied;
}

// A rename, a link or a new folder lasts only once the folder's entry is on the disk too. False,
// errno set, when that cannot be made sure of; a file system that cannot sync a folder at all
// (EINVAL) keeps its entries its own way.
bool sync_folder(const fs::path& folder) {
    const int fd = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool synced = fsync(fd) == 0 || errno == EINVAL;
    const int cause = errno;
    close(fd);
    errno = cause;
    return synced;
}
int make_folder(const fs::path& folder) { return mkdir(folder.c_str(), 0777); }
#endif

std::string errno_text() { return std::generic_category().message(errno); }

// Why nothing can be created in `folder`, in words that say what to do when the cause is the
// folder itself: a read-only file system, or a folder this user may not write to.
std::string cannot_create_in(const fs::path& folder) {
    const int cause = errno;
    std::error_code ignored;
    const std::string name = platform::utf8_of(fs::absolute(folder.empty() ? fs::path(".") : folder, ignored).lexically_normal());
    errno = cause;
    if (cause == EROFS || cause == EACCES || cause == EPERM) {
        return "the folder " + name + " is read-only (" + errno_text() +
               "): work in a folder that may be written, or make this one writable";
    }
    return errno_text();
}

}  // namespace

ReplacingFile::ReplacingFile(fs::path target) : target_(std::move(target)) {
    // Put together as a path: the target's name may hold any character.
    const std::string stem = ".part-" + std::to_string(process_id()) + "-";
    for (int attempt = 0; attempt < kNameAttempts && fd_ < 0; ++attempt) {
        temporary_ = target_;
        temporary_ += stem + std::to_string(name_counter.fetch_add(1));
        fd_ = create_new(temporary_);
        if (fd_ < 0 && errno != EEXIST) break;
    }
    if (fd_ < 0) {
        error_ = "cannot create a file beside " + platform::utf8_of(target_) + ": " + cannot_create_in(target_.parent_path());
        temporary_.clear();
    }
}

ReplacingFile::~ReplacingFile() {
    // Closed before the removal, since Windows does not delete a file that is still open here.
    if (fd_ >= 0) close_file(fd_);
    std::error_code ignored;
    if (!committed_ && !temporary_.empty()) fs::remove(temporary_, ignored);
}

void ReplacingFile::fail(const std::string& what) {
    if (error_.empty()) error_ = "cannot " + what + " " + platform::utf8_of(temporary_) + ": " + errno_text();
}

bool ReplacingFile::write(const void* data, std::size_t size) {
    if (!good()) return false;
    const char* next = static_cast<const char*>(data);
    while (size > 0) {
        const long written = write_some(fd_, next, size);
        if (written < 0 && errno == EINTR) continue;
        // Zero counts as a failure too, or the loop could spin forever without progress.
        if (written <= 0) {
            fail("write");
            return false;
        }
        next += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

bool ReplacingFile::finish_writing() {
    if (!good()) return false;
    // Synced before the rename, or a crash could leave the target's name on incomplete content.
    // The close below runs even when this fails, so the descriptor is not leaked.
    if (sync_file(fd_) != 0) fail("write");
    if (close_file(fd_) != 0) fail("close");
    // Cleared even after a failed close: the number may be reused, and the destructor must not
    // close it again.
    fd_ = -1;
    return good();
}

bool ReplacingFile::commit_new() {
    if (!finish_writing()) return false;
    // Both refuse a target that exists, a link there included, in one step of the file system.
#if defined(_WIN32)
    const bool moved = MoveFileExW(temporary_.c_str(), target_.c_str(), MOVEFILE_WRITE_THROUGH) != 0;
    const bool exists = !moved && (GetLastError() == ERROR_ALREADY_EXISTS || GetLastError() == ERROR_FILE_EXISTS);
#else
    bool moved = link(temporary_.c_str(), target_.c_str()) == 0;
    if (moved) {
        unlink(temporary_.c_str());
    } else if (errno != EEXIST) {
        // vfat, exFAT and SMB mounts have no hard links (EPERM); their renames can refuse a
        // target that is there, but not through FUSE (EINVAL), where the file is copied instead.
        moved = renameat2(AT_FDCWD, temporary_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE) == 0;
        if (!moved && (errno == EINVAL || errno == ENOSYS) && copy_to_new(temporary_, target_)) {
            unlink(temporary_.c_str());
            moved = true;
        }
    }
    const bool exists = !moved && errno == EEXIST;
#endif
    if (!moved) {
        error_ = exists ? platform::utf8_of(target_) + " exists already"
                        : "cannot put " + platform::utf8_of(temporary_) + " at " + platform::utf8_of(target_) + ": " + errno_text();
        return false;
    }
    committed_ = true;
    return folder_synced();
}

bool ReplacingFile::folder_synced() {
    if (sync_folder(target_.parent_path())) return true;
    error_ = "cannot put the folder entry of " + platform::utf8_of(target_) + " on the disk: " + errno_text();
    return false;
}

bool ReplacingFile::commit() {
    if (!finish_writing()) return false;
    std::error_code error;
    fs::rename(temporary_, target_, error);
    if (error) {
        error_ = "cannot put " + platform::utf8_of(temporary_) + " in place of " + platform::utf8_of(target_) + ": " + error.message();
        return false;
    }
    committed_ = true;
    return folder_synced();
}

bool make_folders_durably(const fs::path& folder, std::string& error) {
    std::error_code ec;
    if (folder.empty() || fs::is_directory(folder, ec)) return true;
    const fs::path parent = folder.parent_path();
    if (parent != folder && !make_folders_durably(parent, error)) return false;
    const std::string name = platform::utf8_of(fs::absolute(folder, ec).lexically_normal());
    // Made meanwhile by another process, that is as good; a file there is not.
    if (make_folder(folder) != 0) {
        const int cause = errno;
        if (cause != EEXIST || !fs::is_directory(folder, ec)) {
            errno = cause == EEXIST ? ENOTDIR : cause;
            error = "cannot make the folder " + name + ": " + cannot_create_in(parent);
            return false;
        }
    }
    if (!sync_folder(parent)) {
        error = "cannot put the folder " + name + " on the disk: " + errno_text();
        return false;
    }
    return true;
}
