// nimbrel's update and whole-flash read as a production line runs them, one process per VTX, on
// the simulated adapter with datasheet timing and 1 ms per adapter call; beside them the window's
// update (the programmer worker's mailbox code 2) under the same settings, in this process.
//
// The backup's reads are what `nimbrel update` costs beyond `nimbrel update --no-backup`; the
// rest of the command line's update (process start, library binding, presence probe, worker
// start and stop, exit) may add at most 5 % to the window's update.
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

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double median_nimbrel(const std::vector<std::string>& arguments) {
    std::vector<double> walls;
    for (int run = 0; run < kRuns; ++run) walls.push_back(time_program(NIMBREL_PATH, arguments));
    return *std::min_element(walls.begin(), walls.end()) < 0 ? -1 : median(walls);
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
    const double read_backup = median_nimbrel({"read", "backup.bin"});
    const double read_all = median_nimbrel({"read", "all.bin", "--all"});
    if (std::min({window, update, no_backup, read_backup, read_all}) < 0) {
        std::printf("a run FAILED\n");
        return 1;
    }
    const double backup = update - no_backup;
    const double added = (no_backup - window) / window;
    std::printf("simulated adapter with timing=datasheet and usb_latency_us=1000; %zu-byte image, median of %d runs\n",
                kImageSize, kRuns);
    std::printf("  window update (worker, mailbox code 2)   %7.3f s\n", window);
    std::printf("  nimbrel update                           %7.3f s\n", update);
    std::printf("  nimbrel update --no-backup               %7.3f s\n", no_backup);
    std::printf("    the backup's reads                     %7.3f s  (%.1f %% of nimbrel update)\n", backup,
                100 * backup / update);
    std::printf("    beyond the backup, over the window     %+7.3f s  (%+.1f %%; target at most 5 %%: %s)\n",
                no_backup - window, 100 * added, added <= 0.05 ? "met" : "MISSED");
    std::printf("  nimbrel read (69632 bytes twice)         %7.3f s\n", read_backup);
    std::printf("  nimbrel read --all (1 MiB twice)         %7.3f s\n", read_all);
    return 0;
}
