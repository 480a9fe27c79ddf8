#include "AdapterLock.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "Escape.h"
#include "Log.h"
#include "Sha256.h"
#include "platform.h"

#if defined(_WIN32)
#include <windows.h>
// windows.h first: sddl.h needs its types.
#include <sddl.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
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

// The holder's words as another program shows them: their first line, escaped again, as whoever
// holds a lock chooses what it says.
std::string holder_text(std::string_view text) {
    text = text.substr(0, text.find_first_of(std::string_view("\r\n\0", 3)));
    return text.empty() ? "another process" : escaped(text);
}

std::string cannot_open(const std::string& place, const std::string& why) {
    return "cannot open the adapter lock at " + place + ": " + why;
}

}  // namespace

std::string AdapterLock::Name::key() const {
    if (folder.empty()) return id;
    return id + "-" + Sha256::of(platform::utf8_of(folder)).substr(0, 16);
}

#if defined(_WIN32)
namespace {

// The names are ASCII: the id is made of letters, digits and dashes, the folder goes in as its
// digest (a name in a namespace takes no backslash).
std::wstring wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

std::string object_name(const AdapterLock::Name& name) { return "nimbrel-adapter-" + name.key(); }

// The holder's words are shared memory beside the mutex. Made in Global\, every session reads
// them; that takes SeCreateGlobalPrivilege, which a user who is no administrator lacks outside
// the services' session, and then they go into the session's own Local\. The mutex needs no such
// privilege, so the lock itself is the machine's either way: only who may read the words differs.
constexpr const char* kOwnerSpaces[] = {"Global\\", "Local\\"};

std::string owner_place(const AdapterLock::Name& name, const char* space) {
    return space + object_name(name) + "-owner";
}

std::string read_owner(const AdapterLock::Name& name) {
    for (const char* space : kOwnerSpaces) {
        const HANDLE mapping = OpenFileMappingW(FILE_MAP_READ, FALSE, wide(owner_place(name, space)).c_str());
        if (mapping == nullptr) continue;
        std::string text;
        if (const void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, kOwnerBytes)) {
            const char* bytes = static_cast<const char*>(view);
            text.assign(bytes, std::find(bytes, bytes + kOwnerBytes, '\0'));
            UnmapViewOfFile(view);
        }
        CloseHandle(mapping);
        return holder_text(text);
    }
    return holder_text("");
}

// Memory for the holder's words that every user may read and none but the holder write: its
// creator's handle has every right whatever the security says. Memory of that name made before
// is some other program's (the holder's own goes before its mutex does), and is left alone.
HANDLE create_owner_memory(const std::string& place) {
    PSECURITY_DESCRIPTOR readable = nullptr;
    if (ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;GR;;;WD)", SDDL_REVISION_1, &readable, nullptr) == 0)
        return nullptr;
    SECURITY_ATTRIBUTES attributes{sizeof attributes, readable, FALSE};
    HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, &attributes, PAGE_READWRITE, 0,
                                        static_cast<DWORD>(kOwnerBytes), wide(place).c_str());
    const DWORD error = GetLastError();
    LocalFree(readable);
    if (mapping != nullptr && error == ERROR_ALREADY_EXISTS) {
        CloseHandle(mapping);
        mapping = nullptr;
    }
    SetLastError(error);
    return mapping;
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

std::string AdapterLock::place(const Name& name) { return "Global\\" + object_name(name); }

// The mutex is held by existing: whoever creates it holds the lock until its handle closes. A
// mutex's ownership would belong to one thread, and the thread that first finds the adapter is not
// always the one that lives longest.
std::unique_ptr<AdapterLock> AdapterLock::try_take(const Name& name, Refusal& refusal) {
    auto handle = std::make_unique<Handle>();
    handle->mutex = CreateMutexW(nullptr, FALSE, wide(place(name)).c_str());
    const DWORD error = GetLastError();
    // A mutex another user made keeps others out by its default security: it is there, so it is
    // held, as much as one that opens.
    if (error == ERROR_ALREADY_EXISTS || (handle->mutex == nullptr && error == ERROR_ACCESS_DENIED)) {
        handle.reset();
        refusal = {true, read_owner(name)};
        return nullptr;
    }
    if (handle->mutex == nullptr) {
        refusal = {false, cannot_open(place(name), format_text("Windows error %lu", error))};
        return nullptr;
    }
    std::string words_place;
    for (const char* space : kOwnerSpaces) {
        words_place = owner_place(name, space);
        handle->owner = create_owner_memory(words_place);
        if (handle->owner != nullptr) break;
        log_info("the adapter lock %s cannot leave its holder's words at %s (Windows error %lu)", place(name).c_str(),
                 words_place.c_str(), GetLastError());
    }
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

// The locks of adapters without a folder of their own (a USB adapter, a serial port, an index of
// the maker's library) are files of the one folder every user and session of the machine shares,
// as $XDG_RUNTIME_DIR or a folder of each user's in /tmp is not. Debian keeps /run/lock root's,
// writable by all and sticky (no user removes or renames another's file there), and empties it at
// boot.
constexpr char kSharedFolder[] = "/run/lock";

fs::path folder_of(const AdapterLock::Name& name) { return name.folder.empty() ? fs::path(kSharedFolder) : name.folder; }

std::string file_name(const AdapterLock::Name& name) { return "nimbrel-" + name.id + ".lock"; }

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

// The lock's folder, opened. The shared folder must be root's and, when others may write it,
// sticky: else any user could remove a held lock's file, and the next program would lock a new
// one beside the holder. An adapter's own folder is trusted as it stands: whoever may write there
// may as well write the adapter's flash file beside the lock.
Descriptor open_folder(const fs::path& folder, bool shared, std::string& why) {
    Descriptor dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat info {};
    if (dir.fd < 0 || fstat(dir.fd, &info) != 0) {
        why = std::strerror(errno);
        return Descriptor();
    }
    if (shared && (info.st_uid != 0 || ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0))) {
        why = folder.string() + " is not root's, or others may write it without the sticky bit";
        return Descriptor();
    }
    return dir;
}

// The lock's file, opened without following a link and without waiting (on a FIFO, say). An
// existing file is opened whoever made it, for reading when this user may not write it: an flock
// needs no more, and the kernel refuses an O_CREAT open of another user's file in a sticky folder
// that others may write (fs.protected_regular). A missing one is made 0644 whatever the umask,
// so that every user can open it. ENOENT or EEXIST in `error`: made or removed meanwhile, try again.
Descriptor open_file(int dir, const std::string& file, int& error) {
    constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    Descriptor opened(openat(dir, file.c_str(), O_RDWR | kFlags));
    if (opened.fd < 0 && (errno == EACCES || errno == EROFS)) opened = Descriptor(openat(dir, file.c_str(), O_RDONLY | kFlags));
    if (opened.fd < 0 && errno == ENOENT) {
        opened = Descriptor(openat(dir, file.c_str(), O_RDWR | O_CREAT | O_EXCL | kFlags, 0644));
        if (opened.fd >= 0 && fchmod(opened.fd, 0644) != 0)
            log_warn("the adapter lock %s cannot be opened to other users: %s", file.c_str(), std::strerror(errno));
    }
    error = opened.fd < 0 ? errno : 0;
    return opened;
}

bool same_file(int fd, int dir, const std::string& file) {
    struct stat held {};
    struct stat there {};
    return fstat(fd, &held) == 0 && fstatat(dir, file.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
           held.st_dev == there.st_dev && held.st_ino == there.st_ino;
}

// The process that holds an flock on the file of `info`, as the kernel lists it in
// /proc/locks ("1: FLOCK  ADVISORY  WRITE 4242 fe:00:1234 0 EOF"; a waiter's line has "->"
// second); nothing when it does not list it (a holder outside this process's pid namespace, a
// file system that shows another device number than the lock's).
std::optional<unsigned long> locking_process(const struct stat& info) {
    const std::string file = format_text("%02x:%02x:%lu", major(info.st_dev), minor(info.st_dev),
                                         static_cast<unsigned long>(info.st_ino));
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        std::istringstream fields(line);
        std::string number, type, advisory, mode, where;
        unsigned long pid = 0;
        if (fields >> number >> type >> advisory >> mode >> pid >> where && type == "FLOCK" && where == file && pid != 0)
            return pid;
    }
    return std::nullopt;
}

// The user a process runs as: its /proc folder's owner.
std::optional<uid_t> user_of(unsigned long pid) {
    struct stat info {};
    if (stat(("/proc/" + std::to_string(pid)).c_str(), &info) != 0) return std::nullopt;
    return info.st_uid;
}

// A holder as the kernel tells it: its program's name and its process id.
std::string process_text(unsigned long pid) {
    std::string program;
    std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/comm"), program);
    const std::string process = "process " + std::to_string(pid);
    return program.empty() ? process : escaped(program) + " (" + process + ")";
}

// The holder's words are the file's: "<process id>\n<words>\n". They are believed when that
// process holds the lock (or, where the kernel does not say who does, still runs) and the file is
// its user's; else they name no one: a file left by a holder that was killed, or written by its
// owner while another user's program holds the lock. Then the kernel's word on the holder is all
// there is. `info` is the file's, open at `fd`.
std::string read_holder(int fd, const struct stat& info) {
    std::array<char, kOwnerBytes + 32> bytes{};
    const ssize_t got = pread(fd, bytes.data(), bytes.size(), 0);
    const std::string_view text(bytes.data(), got > 0 ? static_cast<std::size_t>(got) : 0);
    const std::size_t end = std::min(text.find('\n'), text.size());
    std::optional<unsigned long> claimed;
    unsigned long pid = 0;
    if (const auto [at, failed] = std::from_chars(text.data(), text.data() + end, pid);
        end > 0 && failed == std::errc() && at == text.data() + end)
        claimed = pid;
    const std::optional<unsigned long> locking = locking_process(info);
    if (claimed && (!locking || claimed == locking) && user_of(*claimed) == info.st_uid)
        return holder_text(text.substr(std::min(end + 1, text.size())));
    return locking ? process_text(*locking) : holder_text("");
}

// Leaves this process's words in the lock's file when it is this user's own regular file with no
// other name, opened for writing; in a file of another user's (left by a program that was killed)
// they would not be believed.
void write_holder(int fd, const std::string& place) {
    struct stat info {};
    if (fstat(fd, &info) != 0 || info.st_uid != geteuid() || info.st_nlink != 1 || (fcntl(fd, F_GETFL) & O_ACCMODE) != O_RDWR) {
        log_info("the adapter lock %s is another user's file: the system names its holder", place.c_str());
        return;
    }
    const std::string words = std::to_string(platform::this_process_id()) + "\n" + owner_text() + "\n";
    if (ftruncate(fd, 0) != 0 || pwrite(fd, words.data(), words.size(), 0) < 0) {
        log_warn("the adapter lock %s cannot say who holds it: %s", place.c_str(), std::strerror(errno));
    }
}

}  // namespace

struct AdapterLock::Handle {
    Descriptor dir;
    Descriptor file;
    std::string file_name;
    // The file goes while it is still locked: a program that opened it meanwhile finds its lock
    // on a file no longer there and opens again. Another user's file in a sticky folder stays
    // (only its owner may remove it), which blocks no one: the flock is the lock, not the file.
    ~Handle() {
        if (file.fd >= 0 && same_file(file.fd, dir.fd, file_name)) unlinkat(dir.fd, file_name.c_str(), 0);
    }
};

std::string AdapterLock::place(const Name& name) { return (folder_of(name) / file_name(name)).string(); }

std::unique_ptr<AdapterLock> AdapterLock::try_take(const Name& name, Refusal& refusal) {
    const std::string path = place(name);
    std::string why;
    auto handle = std::make_unique<Handle>();
    handle->dir = open_folder(folder_of(name), name.folder.empty(), why);
    handle->file_name = file_name(name);
    if (handle->dir.fd < 0) {
        refusal = {false, cannot_open(path, why)};
        return nullptr;
    }
    // Three tries: each one lost means a holder let go and removed the file in between.
    for (int attempt = 0; attempt < 3; ++attempt) {
        int error = 0;
        Descriptor file = open_file(handle->dir.fd, handle->file_name, error);
        if (error == ENOENT || error == EEXIST) continue;
        if (error != 0) {
            refusal = {false, cannot_open(path, error == ELOOP ? "it is a link" : std::strerror(error))};
            return nullptr;
        }
        struct stat info {};
        if (fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode)) {
            refusal = {false, cannot_open(path, "it is no regular file")};
            return nullptr;
        }
        if (flock(file.fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK) {
                refusal = {false, cannot_open(path, std::strerror(errno))};
                return nullptr;
            }
            refusal = {true, read_holder(file.fd, info)};
            return nullptr;
        }
        if (!same_file(file.fd, handle->dir.fd, handle->file_name)) continue;
        write_holder(file.fd, path);
        handle->file = std::move(file);
        return std::unique_ptr<AdapterLock>(new AdapterLock(name, std::move(handle)));
    }
    refusal = {true, holder_text("")};
    return nullptr;
}
#endif

AdapterLock::AdapterLock(Name name, std::unique_ptr<Handle> handle)
    : name_(std::move(name)), handle_(std::move(handle)) {}

// Defined here, where Handle is a complete type, as the unique_ptr needs to delete it.
AdapterLock::~AdapterLock() = default;
