#include "FlashFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#if defined(_WIN32)
#include <io.h>
#include <share.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

namespace simstate {

namespace {

// The few descriptor calls the file needs, on POSIX and on the Windows C runtime. Each returns
// what its POSIX counterpart does (-1 and errno on failure).
#if defined(_WIN32)
// Binary, or the runtime would turn every 0x0A written into 0x0D 0x0A; shared, so that another
// process can read the flash while the adapter holds the file.
int open_file(const std::filesystem::path& path) {
    int fd = -1;
    _wsopen_s(&fd, path.c_str(), _O_RDWR | _O_CREAT | _O_BINARY | _O_NOINHERIT, _SH_DENYNO, _S_IREAD | _S_IWRITE);
    return fd;
}
void close_file(int fd) { _close(fd); }
// No positioned read or write in the runtime: a seek first, safe as every call holds one lock.
int64_t read_at(int fd, uint8_t* data, size_t length, size_t offset) {
    if (_lseeki64(fd, static_cast<int64_t>(offset), SEEK_SET) < 0) return -1;
    return _read(fd, data, static_cast<unsigned>(std::min<size_t>(length, INT_MAX)));
}
int64_t write_at(int fd, const uint8_t* data, size_t length, size_t offset) {
    if (_lseeki64(fd, static_cast<int64_t>(offset), SEEK_SET) < 0) return -1;
    return _write(fd, data, static_cast<unsigned>(std::min<size_t>(length, INT_MAX)));
}
int64_t file_size(int fd) {
    struct _stat64 info {};
    return _fstat64(fd, &info) == 0 ? info.st_size : -1;
}
int truncate_file(int fd, size_t size) { return _chsize_s(fd, static_cast<int64_t>(size)) == 0 ? 0 : -1; }
#else
int open_file(const std::filesystem::path& path) { return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644); }
void close_file(int fd) { ::close(fd); }
int64_t read_at(int fd, uint8_t* data, size_t length, size_t offset) {
    return ::pread(fd, data, length, static_cast<off_t>(offset));
}
int64_t write_at(int fd, const uint8_t* data, size_t length, size_t offset) {
    return ::pwrite(fd, data, length, static_cast<off_t>(offset));
}
int64_t file_size(int fd) {
    struct stat info {};
    return ::fstat(fd, &info) == 0 ? info.st_size : -1;
}
int truncate_file(int fd, size_t size) { return ::ftruncate(fd, static_cast<off_t>(size)); }
#endif

}  // namespace

FlashFile::FlashFile(const std::filesystem::path& path) : path_(path), fd_(open_file(path)) {
    if (fd_ < 0) report("cannot open");
}

FlashFile::~FlashFile() {
    if (fd_ >= 0) close_file(fd_);
}

void FlashFile::load(std::vector<uint8_t>& memory) {
    if (fd_ < 0) return;
    size_t done = 0;
    while (done < memory.size()) {
        const int64_t n = read_at(fd_, memory.data() + done, memory.size() - done, done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) report("cannot read");
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    fit(memory);
}

void FlashFile::write(const std::vector<uint8_t>& memory, flashmodel::Range range) {
    if (fd_ < 0) return;
    const size_t end = std::min(range.offset + range.length, memory.size());
    for (size_t done = range.offset; done < end;) {
        const int64_t n = write_at(fd_, memory.data() + done, end - done, done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return report("cannot write");
        done += static_cast<size_t>(n);
    }
}

void FlashFile::fit(const std::vector<uint8_t>& memory) {
    if (fd_ < 0) return;
    const int64_t length = file_size(fd_);
    if (length < 0) return report("cannot inspect");
    const auto size = static_cast<size_t>(length);
    if (size < memory.size()) write(memory, {size, memory.size() - size});
    if (size > memory.size() && truncate_file(fd_, memory.size()) != 0) report("cannot shorten");
}

void FlashFile::report(const char* what) const {
    std::fprintf(stderr, "flash file: %s %s: %s\n", what, path_.string().c_str(), std::strerror(errno));
}

}  // namespace simstate
