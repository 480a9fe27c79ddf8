// nimbrel's update and whole-flash read as a production line runs them, one process per VTX, on
// the simulated adapter with datasheet timing and 1 ms per adapter call; beside them the window's
// update (the programmer worker's mailbox code 2) under the same settings, in this process.
//
// The backup's reads are what `nimbrel update` costs beyond `nimbrel update --no-backup`. Both
// front ends make that backup; the rest of the command line's update (process start, library
// binding, presence probe, worker start and stop, exit) may add at most 5 % to the window's. verify reads as fast as read
// does, and an update of a board that already holds the image with --skip-same takes under 0.5 s.
// On a bench of four clips, four updates side by side (one process per adapter) take at most
// 1.25 times one update alone.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "RunProgram.h"
#include "SimWorkdir.h"
#include "ch341_wrapper.h"
#include "platform.h"
#include "test_update_support.h"

namespace {

constexpr char kConf[] = "timing=datasheet\nusb_latency_us=1000\n";
constexpr int kRuns = 3;
constexpr size_t kImageSize = 65536;

using Clock = std::chrono::steady_clock;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// nimbrel run with each of `runs` side by side, kRuns times: the median wall time.
double median_nimbrels(const std::vector<std::vector<std::string>>& runs) {
    std::vector<double> walls;
    for (int run = 0; run < kRuns; ++run) walls.push_back(time_programs(NIMBREL_PATH, runs));
    return *std::min_element(walls.begin(), walls.end()) < 0 ? -1 : median(walls);
}

double median_nimbrel(const std::vector<std::string>& arguments) { return median_nimbrels({arguments}); }

std::vector<std::string> update_on(int adapter) {
    return {"update", "fw.bin", "--target-id", "0x21", "--adapter", std::to_string(adapter)};
}

// The window's path: the record already bound and present (the worker ticks while the window is
// open), then code 2 into the mailbox until the worker clears it.
double median_window_update() {
    ch341.emplace();
    ch341->fw_path.set("fw.bin");
    ch341->vtx_id.store(0x21);
    std::vector<double> walls;
    {
        Worker worker;
        if (!eventually([] { return ch341->flash_connected.load() == 1; })) return -1;
        for (int run = 0; run < kRuns; ++run) {
            const auto start = Clock::now();
            ch341->command.store(kCommandUpdate, std::memory_order_release);
            while (ch341->command.load(std::memory_order_acquire) == kCommandUpdate) platform::sleep_ms(1);
            walls.push_back(ch341->success.load() == 1 ? seconds_since(start) : -1);
        }
    }
    ch341.reset();
    return *std::min_element(walls.begin(), walls.end()) < 0 ? -1 : median(walls);
}

}  // namespace

int main() {
    SimWorkdir work;
    work.write_conf(kConf);
    write_file("fw.bin", patterned(kImageSize));

    const double window = median_window_update();
    const double update = median_nimbrel({"update", "fw.bin", "--target-id", "0x21"});
    const double no_backup = median_nimbrel({"update", "fw.bin", "--target-id", "0x21", "--no-backup"});
    // Every run after the first replaces the file the one before wrote.
    const double read_backup = median_nimbrel({"read", "backup.bin", "--force"});
    const double read_all = median_nimbrel({"read", "all.bin", "--all", "--force"});
    // The flash holds the image and 0x21 now.
    const double verify = median_nimbrel({"verify", "fw.bin"});
    // What every command pays before its first read: process start, binding, presence, the id.
    const double probe = median_nimbrel({"probe"});
    const double skip_same = median_nimbrel({"update", "fw.bin", "--target-id", "0x21", "--skip-same"});
    // The baseline of the side-by-side runs under their own sim.conf: four adapters served.
    work.write_conf(std::string(kConf) + "adapters=4\n");
    const double alone = median_nimbrel(update_on(0));
    const double four = median_nimbrels({update_on(0), update_on(1), update_on(2), update_on(3)});
    if (std::min({window, update, no_backup, read_backup, read_all, verify, probe, skip_same, alone, four}) < 0) {
        std::printf("a run FAILED\n");
        return 1;
    }
    const double backup = update - no_backup;
    const double added = (update - window) / window;
    std::printf("simulated adapter with timing=datasheet and usb_latency_us=1000; %zu-byte image, median of %d runs\n",
                kImageSize, kRuns);
    std::printf("  window update (worker, mailbox code 2)   %7.3f s  (its backup first)\n", window);
    std::printf("  nimbrel update                           %7.3f s\n", update);
    std::printf("  nimbrel update --no-backup               %7.3f s\n", no_backup);
    std::printf("    the backup's reads                     %7.3f s  (%.1f %% of nimbrel update)\n", backup,
                100 * backup / update);
    std::printf("    nimbrel update over the window's       %+7.3f s  (%+.1f %%; target at most 5 %%: %s)\n",
                update - window, 100 * added, added <= 0.05 ? "met" : "MISSED");
    std::printf("  nimbrel read (69632 bytes twice)         %7.3f s\n", read_backup);
    std::printf("  nimbrel read --all (1 MiB twice)         %7.3f s\n", read_all);
    // verify reads the image area once; read reads 0x000000-0x010FFF twice. Beyond what probe costs,
    // both should move their bytes at the same rate.
    const double verify_rate = (verify - probe) / kImageSize;
    const double read_rate = (read_backup - probe) / (2 * 69632.0);
    std::printf("  nimbrel probe                            %7.3f s  (what every command pays first)\n", probe);
    std::printf("  nimbrel verify (the 65536-byte area)     %7.3f s  (beyond probe %.2f us a byte, read %.2f: %.2f; "
                "target at most 1.05: %s)\n",
                verify, 1e6 * verify_rate, 1e6 * read_rate, verify_rate / read_rate,
                verify_rate <= 1.05 * read_rate ? "met" : "MISSED");
    std::printf("  nimbrel update --skip-same (flash holds it) %5.3f s  (target under 0.5 s: %s)\n", skip_same,
                skip_same < 0.5 ? "met" : "MISSED");
    const double ratio = four / alone;
    std::printf("four adapters (adapters=4), one nimbrel update each:\n");
    std::printf("  one update alone (adapter 0)             %7.3f s\n", alone);
    std::printf("  four updates side by side (adapters 0-3) %7.3f s  (%.2f times one alone; target at most 1.25: %s)\n",
                four, ratio, ratio <= 1.25 ? "met" : "MISSED");
    return 0;
}
