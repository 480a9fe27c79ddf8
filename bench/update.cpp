// A full 65536-byte update through the simulated adapter with datasheet timing: wall time, alone
// and with the backup that precedes it in the window and the command line, against the busy
// polls' 1 ms sleeps, the flash's own busy time, the transfers, and whether
// the programmer allocates per transfer.
#include <dlfcn.h>
#include <execinfo.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "SimWorkdir.h"
#include "SpiFlash.h"
#include "ch341_wrapper.h"
#include "flash.h"
#include "update.h"
#include "platform.h"
#include "test_update_support.h"

namespace {

// Allocation census. While `counting` is on, each operator new walks its call stack: an
// allocation with the adapter library on the stack is the adapter's own (its trace lines,
// its file writes); any other is the programmer's.
std::atomic<bool> counting{false};
std::atomic<long> programmer_allocations{0};
std::atomic<long> adapter_allocations{0};
const void* adapter_base = nullptr;
thread_local bool in_census = false;

void count_allocation() {
    constexpr int kDepth = 64;
    void* stack[kDepth];
    const int depth = backtrace(stack, kDepth);
    for (int i = 0; i < depth; ++i) {
        Dl_info info{};
        if (dladdr(stack[i], &info) != 0 && info.dli_fbase == adapter_base) {
            ++adapter_allocations;
            return;
        }
    }
    ++programmer_allocations;
}

// Where the loader mapped the library the record bound (by its absolute name), told by one of
// its functions.
const void* bound_library_base(const char* path) {
    void* handle = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return nullptr;
    Dl_info info{};
    const void* base = dladdr(dlsym(handle, "CH341StreamSPI4"), &info) != 0 ? info.dli_fbase : nullptr;
    dlclose(handle);
    return base;
}

struct Census {
    long programmer;
    long adapter;
};

template <typename Fn>
Census census_of(Fn fn) {
    programmer_allocations = 0;
    adapter_allocations = 0;
    counting = true;
    fn();
    counting = false;
    return {programmer_allocations.load(), adapter_allocations.load()};
}

struct Figures {
    int success = 0;
    double wall_seconds = 0;
    long transfers = 0;
    long sleeps = 0;
    double busy_seconds = 0;
    Census allocations{};
};

// Replays the frames the adapter saw through a fresh flash model, which adds up the
// datasheet time of every program and erase it accepted.
double busy_seconds_of(const std::vector<Frame>& sent) {
    flashmodel::SpiFlash flash;
    for (const auto& frame : sent) {
        flash.select();
        for (const uint8_t byte : hex_bytes(frame.tx)) flash.exchange(byte);
        flash.deselect();
    }
    return flash.busy_seconds();
}

// Each busy wait is one run of status reads with a 1 ms sleep after every read but the first.
long sleeps_of(const std::vector<Frame>& sent) {
    long reads = 0;
    long waits = 0;
    bool in_wait = false;
    for (const auto& frame : sent) {
        const bool status = frame.tx == "0500";
        reads += status;
        waits += status && !in_wait;
        in_wait = status;
    }
    return reads - waits;
}

Figures run_update(size_t image_size, const std::string& conf, bool take_census, bool backup = false) {
    SimWorkdir work;
    work.write_conf(conf);
    write_file("fw.bin", patterned(image_size));
    auto dev = open_programmer();
    dev->backup_before_update = backup;
    dev->fw_path.set("fw.bin");
    dev->vtx_id = 0x2A;
    adapter_base = bound_library_base(std::filesystem::absolute(dev->dll_path.get()).c_str());
    work.clear_trace();

    Figures figures;
    const auto start = std::chrono::steady_clock::now();
    if (take_census) {
        figures.allocations = census_of([&] { flash_update(*dev); });
    } else {
        flash_update(*dev);
    }
    figures.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    figures.success = dev->success.load();
    const auto sent = frames(work);
    figures.transfers = static_cast<long>(sent.size());
    figures.sleeps = sleeps_of(sent);
    figures.busy_seconds = busy_seconds_of(sent);
    return figures;
}

}  // namespace

void* operator new(std::size_t size) {
    if (counting.load(std::memory_order_relaxed) && !in_census) {
        in_census = true;
        count_allocation();
        in_census = false;
    }
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

// What a 1 ms sleep really takes here: the operating system's wake-up delay alone puts the
// wall time above the nominal time of the sleeps.
double measured_sleep_ms() {
    constexpr int kSleeps = 200;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kSleeps; ++i) platform::sleep_ms(1);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / kSleeps;
}

int main() {
    // backtrace loads its unwinder on first use; do that before anything is counted.
    void* warm_up[1];
    backtrace(warm_up, 1);
    // The update runs here as on the programmer worker's thread, which asks for fine timers.
    platform::use_fine_timers();

    // The trace costs a file append per adapter call, so the wall time comes from a run
    // without it and the counts from a traced twin run (the erase waits may differ by a poll).
    const Figures timed = run_update(65536, "timing=datasheet\n", false);
    // As the window and the command line run it: two reads of what it erases come first.
    const Figures backed_up = run_update(65536, "timing=datasheet\n", false, true);
    const Figures traced = run_update(65536, "timing=datasheet\ntrace=1\n", false);
    const double nominal_sleeps = static_cast<double>(traced.sleeps) * 0.001;
    const double ratio = timed.wall_seconds / nominal_sleeps;
    const double sleep_ms = measured_sleep_ms();
    const bool updated = timed.success == 1 && traced.success == 1 && backed_up.success == 1;
    std::printf("update of 65536 bytes, timing=datasheet: %s\n", updated ? "success" : "FAILED");
    std::printf("  wall time                %8.3f s  (traced twin run: %.3f s)\n", timed.wall_seconds,
                traced.wall_seconds);
    std::printf("  with its backup first    %8.3f s  (+%.3f s: two reads of 0x000000-0x010FFF and the file)\n",
                backed_up.wall_seconds, backed_up.wall_seconds - timed.wall_seconds);
    std::printf("  flash busy (model)       %8.3f s\n", traced.busy_seconds);
    std::printf("  transfers                %8ld\n", traced.transfers);
    std::printf("  1 ms sleeps              %8ld  (nominal %.3f s)\n", traced.sleeps, nominal_sleeps);
    std::printf("  wall / nominal sleeps    %8.3f  (target at most 1.15: %s)\n", ratio, ratio <= 1.15 ? "met" : "MISSED");
    std::printf("  a 1 ms sleep takes       %8.3f ms here; wall / real sleep time %.3f\n", sleep_ms,
                timed.wall_seconds / (nominal_sleeps * sleep_ms));
    std::printf("  wall / flash busy        %8.3f\n", timed.wall_seconds / traced.busy_seconds);
    // What the update and the adapter cost beyond the sleeps they must make.
    const double beyond_sleeps = timed.wall_seconds - nominal_sleeps * sleep_ms;
    std::printf("  wall minus real sleeps   %8.1f ms  (%.1f us per transfer)\n", beyond_sleeps * 1000,
                beyond_sleeps * 1e6 / static_cast<double>(traced.transfers));

    // Allocations grow with the transfers only if some transfer allocates: compare a
    // one-page update with a full one, both without timing so the census costs nothing real.
    const Figures one_page = run_update(256, "trace=1\n", true);
    const Figures full = run_update(65536, "trace=1\n", true);
    const long extra = full.allocations.programmer - one_page.allocations.programmer;
    const long extra_transfers = full.transfers - one_page.transfers;
    std::printf("allocations by the programmer during an update (the image read)\n");
    std::printf("  1 page,    %5ld transfers: %ld\n", one_page.transfers, one_page.allocations.programmer);
    std::printf("  256 pages, %5ld transfers: %ld\n", full.transfers, full.allocations.programmer);
    std::printf("  per transfer: %.4f (%s)\n", static_cast<double>(extra) / static_cast<double>(extra_transfers),
                extra == 0 ? "no transfer allocates" : "TRANSFERS ALLOCATE");
    std::printf("allocations inside the simulated adapter, full update: %ld\n", full.allocations.adapter);
    return updated && one_page.success == 1 && full.success == 1 ? 0 : 1;
}
