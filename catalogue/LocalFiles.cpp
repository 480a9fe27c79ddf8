#include "LocalFiles.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <system_error>

#if defined(_WIN32)
#include <sys/utime.h>
#else
#include <fcntl.h>
#endif

namespace fs = std::filesystem;

namespace {

// std::filesystem carries no access time, so the times go through the C library. They are read
// before the copy: reading the source for the copy moves its access time (relatime).
#if defined(_WIN32)
using FileTimes = struct __utimbuf64;

std::optional<FileTimes> ReadFileTimes(const std::string& path) {
    struct _stat64 info {};
    if (_stat64(path.c_str(), &info) != 0) return std::nullopt;
    return FileTimes{info.st_atime, info.st_mtime};
}

bool ApplyFileTimes(const std::string& path, FileTimes times) { return _utime64(path.c_str(), &times) == 0; }
#else
using FileTimes = std::array<struct timespec, 2>;

std::optional<FileTimes> ReadFileTimes(const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) return std::nullopt;
    return FileTimes{info.st_atim, info.st_mtim};
}

bool ApplyFileTimes(const std::string& path, const FileTimes& times) {
    return utimensat(AT_FDCWD, path.c_str(), times.data(), 0) == 0;
}
#endif

bool CopyWithMetadata(const std::string& from, const std::string& to) {
    const auto times = ReadFileTimes(from);
    if (!times) return false;
    std::error_code ec;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec) return false;
    const auto permissions = fs::status(from, ec).permissions();
    if (ec) return false;
    fs::permissions(to, permissions, fs::perm_options::replace, ec);
    return !ec && ApplyFileTimes(to, *times);
}

}  // namespace

std::optional<std::string> ReadWholeFile(const std::string& path, size_t spare) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    // In blocks straight from the buffer: a release page runs to megabytes, and taking it a
    // character at a time cost more than parsing it. The size is only a first guess, as the
    // file may grow or shrink while it is read.
    constexpr size_t kBlock = size_t{1} << 16;
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    std::string text;
    text.reserve((ec ? kBlock : static_cast<size_t>(size) + 1) + spare);
    // The stream library reports a failed read (a folder opened as a file, an I/O fault) by
    // throwing from inside the buffer, whatever the stream's exception mask says.
    try {
        for (;;) {
            const size_t have = text.size();
            const size_t room = std::max(text.capacity() - have, kBlock);
            text.resize(have + room);
            const auto got = static_cast<size_t>(in.rdbuf()->sgetn(text.data() + have, static_cast<std::streamsize>(room)));
            text.resize(have + got);
            if (got < room) return text;
        }
    } catch (const std::ios_base::failure&) {
        return std::nullopt;
    }
}

bool ReplaceStoredFile(const std::string& source, const std::string& stored) {
    // Same folder as the stored file, so the rename is one step of the file system.
    const std::string side = stored + ".part";
    std::error_code ec;
    if (CopyWithMetadata(source, side)) {
        fs::rename(side, stored, ec);
        if (!ec) return true;
    }
    if (fs::is_regular_file(fs::symlink_status(side, ec))) fs::remove(side, ec);
    return false;
}
