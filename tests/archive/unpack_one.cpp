// unpack_one ARCHIVE FOLDER: unpacks as the program does, logging to ./Data/Log/. Prints a line
// with the process's peak resident memory in KiB and the unpack's time in milliseconds, then the
// member that became the firmware, and exits 0; exits 1 after the first line when no member was
// written. The archive tests start it as a process of its own to measure the unpack alone.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "Archive.h"
#include "Log.h"

namespace {

// The high-water mark of this process's own memory since it started. getrusage would count in
// the memory of the process it was forked from as well, which the kernel carries over exec.
long peak_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: unpack_one ARCHIVE FOLDER\n");
        return 2;
    }
    log_open();
    const auto start = std::chrono::steady_clock::now();
    const std::optional<std::string> firmware = unpack_archive(argv[1], argv[2]);
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    std::printf("%ld %.1f\n", peak_kib(), took.count());
    if (!firmware) return 1;
    std::fputs(firmware->c_str(), stdout);
    return 0;
}
