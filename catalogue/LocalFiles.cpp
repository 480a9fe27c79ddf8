#include "LocalFiles.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#if defined(_WIN32)
#include <sys/utime.h>
#else
#include <fcntl.h>
#endif

namespace fs = std::filesystem;

namespace {

// std::filesystem carries no access time, so the times go through the C library.
bool CopyFileTimes(const std::string& from, const std::string& to) {
#if defined(_WIN32)
    struct _stat64 info {};
    if (_stat64(from.c_str(), &info) != 0) return false;
    struct __utimbuf64 times {info.st_atime, info.st_mtime};
    return _utime64(to.c_str(), &times) == 0;
#else
    struct stat info {};
    if (stat(from.c_str(), &info) != 0) return false;
    const struct timespec times[2] = {info.st_atim, info.st_mtim};
    return utimensat(AT_FDCWD, to.c_str(), times, 0) == 0;
#endif
}

bool CopyWithMetadata(const std::string& from, const std::string& to) {
    std::error_code ec;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec) return false;
    const auto permissions = fs::status(from, ec).permissions();
    if (ec) return false;
    fs::permissions(to, permissions, fs::perm_options::replace, ec);
    return !ec && CopyFileTimes(from, to);
}

}  // namespace

std::optional<std::string> ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    // The stream library reports a failed read (a folder opened as a file, an I/O fault) by
    // throwing from inside the buffer, whatever the stream's exception mask says.
    try {
        return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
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
