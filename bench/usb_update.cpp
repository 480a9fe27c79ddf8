// nimbrel over the libusb libraries' chip models with the bus's timing (usb_timing=frames: the
// CH341A's 1 ms frames at its 1.5 MHz clock, the CH347's 125 us microframes at its configured
// clock) and the flash at datasheet timing: for each model the 64 KiB update without and with its
// backup and the 1 MiB read, each against its floor: the bytes that must move at the fastest clock
// the chip offers (1.5 MHz, 60 MHz) and the flash's typical busy times; with the clock the run
// ended at and the exchanges with the adapter a page takes.
//
//   bench_usb [--nimbrel PATH --ch341 LIBRARY --ch347 LIBRARY]
//
// The options measure another build's nimbrel and chip models the same way.
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "RunProgram.h"
#include "SimWorkdir.h"
#include "SpiFlash.h"
#include "test_update_support.h"

namespace fs = std::filesystem;

namespace {

constexpr double kPages = 256;
constexpr double kPageFrame = 4 + 256;
// The flash's typical times: a 64 KiB block erase, a 4 KiB sector erase and the pages.
constexpr double kBusySeconds = flashmodel::kBlock64EraseSeconds + flashmodel::kSectorEraseSeconds +
                                (kPages + 1) * flashmodel::kPageProgramSeconds;
// The page frames out and the read-back's page frames in; the backup reads what the update erases
// twice, in 4 KiB frames; the whole flash in 4 KiB frames.
constexpr double kUpdateBytes = 2 * kPages * kPageFrame;
constexpr double kBackupBytes = 2 * 17 * (4 + 4096);
constexpr double kMiBReadBytes = 256 * (4 + 4096);

struct Paths {
    std::string nimbrel = NIMBREL_PATH;
    std::string ch341 = CH341_LIBRARY_PATH;
    std::string ch347 = CH347_LIBRARY_PATH;
};

struct Run {
    double seconds = -1;
    std::string log;
};

// nimbrel with `arguments` in a folder of its own, `library` at ./dll/CH341DLL.DLL.
Run run(const Paths& paths, const std::string& library, const std::vector<std::string>& arguments) {
    const SimWorkdir work(/*with_library=*/false);
    work.write_conf("usb_timing=frames\ntiming=datasheet\n");
    work.put_library(library);
    write_file("fw.bin", patterned(65536));
    Run done;
    done.seconds = time_program(paths.nimbrel.c_str(), arguments);
    done.log = work.log_text();
    return done;
}

// The number after `pattern`'s group in the log, -1 where the log has none.
double found(const std::string& log, const char* pattern) {
    std::smatch match;
    if (!std::regex_search(log, match, std::regex(pattern))) return -1;
    return std::stod(match[1].str());
}

void row(const char* what, double seconds, double floor, const char* target = "") {
    if (seconds < 0) {
        std::printf("  %-32s FAILED\n", what);
        return;
    }
    std::printf("  %-32s %7.3f s, floor %7.3f s, %5.2f x floor%s\n", what, seconds, floor, seconds / floor, target);
}

int measure(const Paths& paths, const char* model, const std::string& library, double fastest_mhz,
            const char* update_target, const char* read_target) {
    const std::vector<std::string> update = {"update", "fw.bin", "--target-id", "0x17"};
    std::vector<std::string> bare = update;
    bare.push_back("--no-backup");
    const Run without = run(paths, library, bare);
    const Run with = run(paths, library, update);
    const Run read = run(paths, library, {"read", "all.bin", "--all"});
    // The clock the update's adapter ran at when it had done; as the adapter said it at its open
    // where nothing stepped it.
    double mhz = found(without.log, R"(SPI clock [0-9.]+ MHz -> ([0-9.]+) MHz)");
    if (mhz < 0) mhz = found(without.log, R"(SPI clock ([0-9.]+) MHz)");
    const double byte_seconds = 8 / (fastest_mhz * 1e6);
    const double written = found(without.log, R"(written in ([0-9]+) exchanges)");
    const double read_back = found(without.log, R"(read back in ([0-9]+)\))");
    std::printf("model %s, SPI clock used %s MHz, the floor's %g MHz\n", model,
                mhz > 0 ? std::to_string(mhz).substr(0, 5).c_str() : "not logged", fastest_mhz);
    row("update without backup", without.seconds, kUpdateBytes * byte_seconds + kBusySeconds, update_target);
    row("update with its backup", with.seconds, (kUpdateBytes + kBackupBytes) * byte_seconds + kBusySeconds);
    row("1 MiB read (read --all / 2)", read.seconds < 0 ? -1 : read.seconds / 2, kMiBReadBytes * byte_seconds, read_target);
    if (written > 0) {
        std::printf("  exchanges a page: %.3f written, %.3f read back\n", written / kPages, read_back / kPages);
    } else {
        std::printf("  exchanges a page: not logged by this build\n");
    }
    return without.seconds < 0 || with.seconds < 0 || read.seconds < 0;
}

}  // namespace

int main(int argc, char** argv) {
    Paths paths;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        std::string* slot = option == "--nimbrel" ? &paths.nimbrel
                            : option == "--ch341" ? &paths.ch341
                            : option == "--ch347" ? &paths.ch347
                                                  : nullptr;
        if (slot == nullptr) {
            std::fprintf(stderr, "usage: bench_usb [--nimbrel PATH --ch341 LIBRARY --ch347 LIBRARY]\n");
            return 2;
        }
        *slot = fs::absolute(argv[i + 1]).string();
    }
    int failed = measure(paths, "CH341A", paths.ch341, 1.5, " (target at most 1.2 x)", " (target at most 1.04 x)");
    failed |= measure(paths, "CH347T", paths.ch347, 60, " (target at most 1.3 x)", " (target at most 0.20 s)");
    return failed;
}
