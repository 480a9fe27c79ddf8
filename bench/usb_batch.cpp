// What NimbrelStreamBatch buys on each adapter model, with the flash at datasheet timing: the
// simulated adapter with a 1 ms call (usb_latency_us=1000), and the libusb libraries' chip models
// with the bus's frame timing (usb_timing=frames: the CH341A's 1 ms frames and 1.5 MHz clock, the
// CH347's 125 us microframes and the clock NimbrelConfigure gave it). For each:
// - a page of 256 bytes written as the program writes it today (write enable, page program,
//   write disable, status read, each a call, then status reads until the flash is idle), as one
//   batch of those four then the same polls, as one batch whose status read is clocked long
//   enough to outlast the page program (tPP), so that its last byte tells the page is done, and
//   16 such pages in one batch; each against its floor, the SPI time of the page's bytes and tPP,
//   and each page read back;
// - 1 MiB read in 4 KiB transactions, one call each and in batches of 16; against its floor, the
//   SPI time of every byte clocked. The CH347 reads at each of its eight clocks.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "HexBytes.h"
#include "RunProgram.h"
#include "SimAdapter.h"
#include "SimWorkdir.h"
#include "SpiFlash.h"

namespace {

using Clock = std::chrono::steady_clock;
using Transactions = std::vector<std::vector<uint8_t>>;

constexpr size_t kPage = 256;
constexpr int kPages = 64;
constexpr size_t kFlashSize = 1 << 20;
constexpr size_t kReadChunk = 4096;
constexpr size_t kReadBatch = 16;
constexpr uint8_t kStatusBusy = 0x01;

bool busy(const std::vector<uint8_t>& status) { return (status.back() & kStatusBusy) != 0; }

// Status reads, a call each, until the flash is idle; how many it took, -1 on a failed call.
int poll(const SimAdapter& l) {
    for (int polls = 1; polls < 10000; ++polls) {
        std::vector<uint8_t> status{0x05, 0x00};
        if (l.stream(status) != 1) return -1;
        if (!busy(status)) return polls;
    }
    return -1;
}

enum class Shape { calls, batch_then_polls, batch_with_long_status, pages_in_one_batch };

const char* shape_name(Shape shape) {
    switch (shape) {
        case Shape::calls: return "4 calls, then polls";
        case Shape::batch_then_polls: return "batch of those 4, then polls";
        case Shape::batch_with_long_status: return "batch 06+02+long 05";
        default: return "16 x (06+02+long 05) a batch";
    }
}

struct Model {
    const char* name;
    double clock_hz;
    // Whether the SPI bytes take their clock's time: the chip models'; the simulated adapter's
    // bytes take none, only its calls.
    bool timed = true;
};

// The floor of a page on a chip model: its bytes at the clock (06, 02 with address and data, 04,
// 05 and its status byte) and the flash's tPP; on the simulated adapter one call's latency.
double page_floor(const Model& m, double latency) {
    return m.timed ? (1 + 4 + kPage + 1 + 2) * 8 / m.clock_hz + flashmodel::kPageProgramSeconds : latency;
}

struct PageCost {
    double seconds = 0;  // a page
    double polls = 0;    // status calls after the page's own, a page
    int busy_ends = 0;   // statuses of a batch of pages, but its last, that ended BUSY
    int wrong_pages = 0; // pages that do not hold their data afterwards
    bool ok = false;
};

// A page program of `address`'s page, its data what `image` gets there.
std::vector<uint8_t> page_program(uint32_t address, std::vector<uint8_t>& image) {
    std::vector<uint8_t> program = addressed_frame(0x02, address, 4 + kPage);
    for (size_t i = 0; i < kPage; ++i) program[4 + i] = static_cast<uint8_t>(address / kPage + i * 3);
    std::copy(program.begin() + 4, program.end(), image.begin() + address);
    return program;
}

// kPages pages from `base` on in `shape`; `image` keeps what the flash then holds.
PageCost time_pages(const SimAdapter& l, const Model& m, Shape shape, uint32_t base, std::vector<uint8_t>& image) {
    // Enough status bytes for tPP and a quarter more at the model's clock: the chip models clock
    // a packet's or frame's bytes at its start, so the last status byte comes up to a packet early.
    const size_t long_status = 1 + static_cast<size_t>(flashmodel::kPageProgramSeconds * 1.25 * m.clock_hz / 8);
    const int per_batch = shape == Shape::pages_in_one_batch ? 16 : 1;
    int polls = 0;
    int busy_ends = 0;
    bool ok = true;
    const auto start = Clock::now();
    for (int page = 0; page < kPages && ok; page += per_batch) {
        Transactions batch;
        for (int k = 0; k < per_batch; ++k) {
            batch.push_back({0x06});
            batch.push_back(page_program(base + static_cast<uint32_t>((page + k) * kPage), image));
            if (shape == Shape::batch_then_polls) batch.push_back({0x04});
            batch.push_back({0x05, 0x00});
            if (shape == Shape::batch_with_long_status || shape == Shape::pages_in_one_batch)
                batch.back().resize(long_status, 0x00);
        }
        if (shape == Shape::calls) {
            batch.insert(batch.begin() + 2, {0x04});
            for (auto& t : batch) ok = ok && l.stream(t) == 1;
        } else {
            ok = l.batch(batch) == 1;
        }
        // A status that ends BUSY before the batch's last page: that page is programmed all the
        // same, but the next one's write enable and program went nowhere while it was busy.
        for (size_t t = 2; per_batch > 1 && t + 1 < batch.size(); t += 3) busy_ends += busy(batch[t]) ? 1 : 0;
        if (ok && busy(batch.back())) {
            const int n = poll(l);
            ok = n > 0;
            polls += n;
        }
    }
    const double wall = seconds_since(start);
    return {wall / kPages, static_cast<double>(polls) / kPages, busy_ends, 0, ok};
}

// Reads the span back; the pages of it that differ from `image`, which then holds what the flash
// holds, so that the reads after it check the reads alone.
int wrong_pages(const SimAdapter& l, uint32_t base, std::vector<uint8_t>& image) {
    int wrong = 0;
    for (int page = 0; page < kPages; ++page) {
        const uint32_t address = base + static_cast<uint32_t>(page * kPage);
        std::vector<uint8_t> read = addressed_frame(0x0B, address, 5 + kPage);
        if (l.stream(read) != 1) return kPages;
        const auto at = image.begin() + address;
        if (!std::equal(read.begin() + 5, read.end(), at)) ++wrong;
        std::copy(read.begin() + 5, read.end(), at);
    }
    return wrong;
}

struct ReadCost {
    double seconds = 0;
    double floor = 0;
    bool right = false;
};

// 1 MiB in kReadChunk transactions of fast read (0B), in batches of `per_batch` (1: a call each).
ReadCost time_read(const SimAdapter& l, const Model& m, size_t per_batch, const std::vector<uint8_t>& image) {
    constexpr size_t kHeader = 5;
    std::vector<uint8_t> got;
    got.reserve(kFlashSize);
    bool ok = true;
    const auto start = Clock::now();
    for (size_t at = 0; at < kFlashSize && ok; at += per_batch * kReadChunk) {
        Transactions batch;
        for (size_t k = 0; k < per_batch; ++k)
            batch.push_back(addressed_frame(0x0B, static_cast<uint32_t>(at + k * kReadChunk), kHeader + kReadChunk));
        ok = (per_batch == 1 ? l.stream(batch.front()) : l.batch(batch)) == 1;
        for (const auto& t : batch) got.insert(got.end(), t.begin() + kHeader, t.end());
    }
    const double wall = seconds_since(start);
    const double bytes = static_cast<double>(kFlashSize / kReadChunk * (kHeader + kReadChunk));
    return {wall, bytes * 8 / m.clock_hz, ok && got == image};
}

void print_read(const char* what, const ReadCost& r) {
    std::printf("    %-28s %7.3f s, floor %7.3f s, %5.2f x floor%s\n", what, r.seconds, r.floor, r.seconds / r.floor,
                r.right ? "" : "  WRONG DATA");
}

// Every figure of one model; false when a call failed or a read came back wrong. `latency`: the
// simulated adapter's call.
bool measure(const char* library_path, const char* conf, const std::vector<Model>& clocks, double latency = 0) {
    const SimWorkdir work(/*with_library=*/false);
    std::vector<uint8_t> image(kFlashSize, 0xFF);
    for (size_t i = kFlashSize / 2; i < kFlashSize; ++i) image[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
    work.write_flash(image);
    work.write_conf(conf);
    const SimAdapter l(library_path);
    if (!l.loaded()) return false;
    l.version();  // a session of the folder before is dropped
    bool all = true;
    uint32_t base = 0;
    for (size_t c = 0; c < clocks.size(); ++c) {
        const Model& m = clocks[c];
        const std::string clock = "spi_clock_hz=" + std::to_string(static_cast<uint64_t>(m.clock_hz)) + "\n";
        if (l.configure(clock) != 1 || l.open() <= 0 || l.set_stream(0x80) != 1) {
            std::fprintf(stderr, "bench_usb_batch: %s did not open\n", m.name);
            return false;
        }
        std::printf("  %s\n", m.name);
        if (c < 2) {
            const double floor = page_floor(m, latency);
            std::printf("    a page of 256 bytes: floor %.3f ms (%s)\n", floor * 1e3, m.timed ? "SPI and tPP" : "a call");
            for (const Shape shape :
                 {Shape::calls, Shape::batch_then_polls, Shape::batch_with_long_status, Shape::pages_in_one_batch}) {
                PageCost p = time_pages(l, m, shape, base, image);
                p.wrong_pages = wrong_pages(l, base, image);
                base += kPages * kPage;
                all = all && p.ok;
                std::printf("    %-28s %7.3f ms, %4.2f polls, %5.2f x floor", shape_name(shape), p.seconds * 1e3, p.polls,
                            p.seconds / floor);
                if (p.busy_ends != 0 || p.wrong_pages != 0)
                    std::printf(", %d of %d statuses ended busy, %d pages lost", p.busy_ends, kPages, p.wrong_pages);
                std::printf("%s\n", p.ok ? "" : "  FAILED");
            }
        }
        if (!m.timed) continue;
        const ReadCost one_by_one = time_read(l, m, 1, image);
        print_read("1 MiB, 4 KiB a call", one_by_one);
        all = all && one_by_one.right;
        if (c < 2) {
            const ReadCost batched = time_read(l, m, kReadBatch, image);
            print_read("1 MiB, 16 x 4 KiB a batch", batched);
            all = all && batched.right;
        }
    }
    return all;
}

}  // namespace

int main() {
    std::printf("simulated adapter, usb_latency_us=1000, timing=datasheet\n");
    bool all = measure(SIM_LIBRARY_PATH, "usb_latency_us=1000\ntiming=datasheet\n", {{"1 ms a call", 1.5e6, false}}, 0.001);
    std::printf("model CH341A, usb_timing=frames, timing=datasheet\n");
    all = measure(CH341_LIBRARY_PATH, "usb_timing=frames\ntiming=datasheet\n", {{"1.5 MHz", 1.5e6}}) && all;
    std::printf("model CH347, usb_timing=frames, timing=datasheet\n");
    // Pages at the fastest clock and the one most tools use; reads at every clock.
    all = measure(CH347_LIBRARY_PATH, "usb_timing=frames\ntiming=datasheet\n",
                  {{"60 MHz", 60e6}, {"15 MHz", 15e6}, {"30 MHz", 30e6}, {"7.5 MHz", 7.5e6}, {"3.75 MHz", 3.75e6},
                   {"1.875 MHz", 1.875e6}, {"0.9375 MHz", 937500}, {"0.46875 MHz", 468750}}) &&
          all;
    return all ? 0 : 1;
}
