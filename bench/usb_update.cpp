// The libusb adapter library's speed on the model CH341A with the bus's frame timing
// (usb_timing=frames: 1 ms frames, the chip's SPI clock at 1.5 MHz) and the flash at datasheet
// timing: wall time against a floor for
// - a full 65536-byte update through the program's binding and update procedure, in this process;
//   its floor: the SPI time of every byte the chip clocked, the flash's busy time, the busy polls'
//   1 ms sleeps (one after each status read that showed BUSY), and one frame for each call;
// - `nimbrel read --all`, the whole 1 MiB read twice in 4 KiB calls, as its own process; its
//   floor: the SPI time of those calls' bytes and one frame for each call.
// Beside them the same read over the model CH347 (125 us microframes, SPI at 15 MHz, which
// nimbrel is told: it reads with 03, good to 50 MHz, and the CH347 starts at 60).
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "RunProgram.h"
#include "SimWorkdir.h"
#include "UsbModel.h"
#include "ch341_wrapper.h"
#include "flash.h"
#include "update.h"
#include "test_update_support.h"

namespace fs = std::filesystem;

namespace {

constexpr double kSpiByteSeconds = 8 / 1.5e6;
constexpr double kFrameSeconds = 0.001;
constexpr double kCh347SpiByteSeconds = 8 / 15e6;
constexpr double kMicroframeSeconds = 0.000125;
constexpr double kPollSleepSeconds = 0.001;
// nimbrel read --all: the JEDEC probe, then 1 MiB twice in calls of a read header and 4 KiB.
constexpr double kReadCalls = 1 + 2 * 256;
constexpr double kReadBytes = 6 + 2 * 256 * (4 + 4096);

void print_figure(const char* what, double wall, double floor) {
    std::printf("  %-34s %7.3f s, floor %7.3f s, %.2f x floor\n", what, wall, floor, wall / floor);
}

// nimbrel read --all in a folder of its own with `library` at ./dll/CH341DLL.DLL, and `options`;
// its wall time.
double read_all(const char* library, const std::vector<std::string>& options = {}) {
    const SimWorkdir work(/*with_library=*/false);
    work.write_conf("usb_timing=frames\n");
    fs::create_directories("dll");
    fs::copy_file(library, "dll/CH341DLL.DLL");
    std::vector<std::string> arguments{"read", "all.bin", "--all"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    return time_program(NIMBREL_PATH, arguments);
}

}  // namespace

int main() {
    double update = 0;
    usbmodel::Stats s;
    int updated = 0;
    {
        // ./dll/CH341DLL.DLL links to the library this program already holds, so the binding gets
        // the same instance and its model chip.
        const SimWorkdir work(/*with_library=*/false);
        work.write_conf("usb_timing=frames\ntiming=datasheet\n");
        fs::create_directories("dll");
        fs::create_symlink(FAKE_LIBRARY_PATH, "dll/CH341DLL.DLL");
        write_file("fw.bin", patterned(65536));

        ch341.emplace();
        ch341_class& dev = *ch341;
        dev.dev_connect();
        flash_connect(dev);
        if (dev.dev_connected != 1 || dev.flash_connected != 1) {
            std::fprintf(stderr, "bench_usb: the model adapter or its flash did not show up\n");
            return 1;
        }
        dev.fw_path.set("fw.bin");
        dev.vtx_id = 0x17;
        usbmodel::clear_records();

        const auto start = std::chrono::steady_clock::now();
        flash_update(dev);
        update = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        s = usbmodel::stats();
        updated = dev.success.load();
        ch341.reset();
    }

    const double spi = static_cast<double>(s.spi_bytes) * kSpiByteSeconds;
    const double sleeps = static_cast<double>(s.busy_status_reads) * kPollSleepSeconds;
    const double frames = static_cast<double>(s.transactions) * kFrameSeconds;
    const double update_floor = spi + s.flash_busy_seconds + sleeps + frames;
    const double read = read_all(FAKE_LIBRARY_PATH);
    const double read_floor = kReadBytes * kSpiByteSeconds + kReadCalls * kFrameSeconds;
    const double ch347_read = read_all(CH347_LIBRARY_PATH, {"--spi-clock", "15"});
    const double ch347_floor = kReadBytes * kCh347SpiByteSeconds + kReadCalls * kMicroframeSeconds;

    std::printf("model CH341A, usb_timing=frames, timing=datasheet\n");
    std::printf("update of 65536 bytes: success %d, %ld calls, %ld SPI bytes, %ld protocol errors\n", updated,
                s.transactions, s.spi_bytes, s.protocol_errors);
    std::printf("  floor: SPI %.3f s + flash busy %.3f s + %ld poll sleeps %.3f s + one frame a call %.3f s\n", spi,
                s.flash_busy_seconds, s.busy_status_reads, sleeps, frames);
    std::printf("  USB: %ld OUT transfers, %ld IN transfers, at most %d IN in flight\n", s.out_transfers,
                s.in_transfers, s.max_in_flight);
    print_figure("update (target at most 1.15 x)", update, update_floor);
    if (read < 0 || ch347_read < 0) {
        std::printf("  nimbrel read --all FAILED\n");
        return 1;
    }
    print_figure("nimbrel read --all (1 MiB twice)", read, read_floor);
    std::printf("  %-34s %7.3f s (target under 10 s)\n", "per MiB read", read / 2);
    std::printf("model CH347, usb_timing=frames, SPI at 15 MHz\n");
    print_figure("nimbrel read --all (1 MiB twice)", ch347_read, ch347_floor);
    std::printf("  %-34s %7.1f x faster than the CH341A\n", "", read / ch347_read);
    return updated != 1 || s.protocol_errors != 0;
}
