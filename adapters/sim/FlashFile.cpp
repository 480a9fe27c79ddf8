/*
 * Mirrors a byte array in a file through one descriptor held for the object's lifetime. Loading
 * fills the array and then matches the file's length to it, while later writes copy out just the
 * given span. Failed system calls are reported on stderr, not thrown.
 */
#include "FlashFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace ch341sim {

FlashFile::FlashFile(const std::filesystem::path& path)
    : path_(path), fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
    // The negative descriptor stays and turns load, write and fit into no-ops.
    if (fd_ < 0) report("cannot open");
}

FlashFile::~FlashFile() {
    if (fd_ >= 0) ::close(fd_);
}

void FlashFile::load(std::vector<uint8_t>& memory) {
    if (fd_ < 0) return;
    size_t done = 0;
    while (done < memory.size()) {
        const ssize_t n = ::pread(fd_, memory.data() + done, memory.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) report("cannot read");
        // At end of file the rest of the array keeps the caller's bytes, which fit then appends to
        // the file.
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    fit(memory);
}

void FlashFile::write(const std::vector<uint8_t>& memory, flashmodel::Range range) {
    if (fd_ < 0) return;
    const size_t end = std::min(range.offset + range.length, memory.size());
    for (size_t done = range.offset; done < end;) {
        const ssize_t n = ::pwrite(fd_, memory.data() + done, end - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return report("cannot write");
        done += static_cast<size_t>(n);
    }
}

void FlashFile::fit(const std::vector<uint8_t>& memory) {
    struct stat info {};
    if (fd_ < 0) return;
    if (::fstat(fd_, &info) != 0) return report("cannot inspect");
    const auto size = static_cast<size_t>(info.st_size);
    // A 64 KiB file under a 1 MiB array gains bytes 65536 to 1048575 from memory.
    if (size < memory.size()) write(memory, {size, memory.size() - size});
    if (size > memory.size() && ::ftruncate(fd_, static_cast<off_t>(memory.size())) != 0) report("cannot shorten");
}

// Reads errno, so call it before anything else can overwrite that.
void FlashFile::report(const char* what) const {
    std::fprintf(stderr, "ch341sim: %s %s: %s\n", what, path_.c_str(), std::strerror(errno));
}

}  // namespace ch341sim
