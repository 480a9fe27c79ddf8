#include "page_batch.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <vector>

#include "ch341_wrapper.h"
#include "flash.h"
#include "operation.h"
#include "parts.h"

namespace {

// Transactions of one page: status, write enable, program, write disable, the long status.
constexpr size_t kTransactionsAPage = 5;
constexpr size_t kLeadBytes = 2;
constexpr size_t kPageFrameBytes = kHeaderSize + kPageSize;
// Enough pages an exchange that its turnaround is a small part of it; a page dropped behind a
// slow one costs one page's bytes again.
constexpr int kMostPagesAnExchange = 16;
// The long status read lasts the typical program time and a tenth more: most pages end within it.
constexpr double kTypicalMargin = 1.1;
// A status read a clock we do not know: the plain two bytes.
constexpr size_t kShortStatusBytes = 2;

// What a byte of an exchange costs, in seconds: at first its 8 clocks at the adapter's SPI clock;
// once an exchange has gone, what that one took a byte, where that is more: a serial programmer's
// link, not its SPI clock, moves its bytes.
class ByteTime {
public:
    explicit ByteTime(const ch341_class& dev) {
        const long long hz = dev.spi_clock_hz.load(std::memory_order_relaxed);
        clocked_ = hz > 0 ? 8 / static_cast<double>(hz) : 0;
        seconds_ = clocked_;
    }
    void measured(std::chrono::steady_clock::duration took, size_t bytes) {
        const double each = std::chrono::duration<double>(took).count() / static_cast<double>(bytes);
        seconds_ = std::max(clocked_, each);
        known_ = true;
    }
    double seconds() const { return seconds_; }
    // Until an exchange has been timed, one page an exchange: a slow link guessed fast would
    // carry a whole batch of status bytes far too long.
    bool known() const { return known_; }

private:
    double clocked_;
    double seconds_;
    bool known_ = false;
};

// Status bytes that take a page's typical program time to move.
size_t long_status_bytes(const ch341_class& dev, const ByteTime& byte) {
    const FlashPart* part = flash_part(dev.jedec_id.load(std::memory_order_relaxed));
    if (byte.seconds() <= 0 || part == nullptr) return kShortStatusBytes;
    const double bytes = kTypicalMargin * part->page_program_us * 1e-6 / byte.seconds();
    return std::clamp(static_cast<size_t>(bytes) + 1, kShortStatusBytes, dev.iobuffer.size() / 2);
}

// One page's five transactions at `at` in iobuffer, its lengths into `lengths`.
size_t lay_out_page(ch341_class& dev, size_t at, uint32_t address, std::span<const int> data, size_t status_bytes,
                    uint32_t* lengths) {
    uint8_t* out = dev.iobuffer.data() + at;
    out[0] = kOpReadStatus1;
    out[1] = 0x00;
    out[2] = kOpWriteEnable;
    flash_put_program_frame(out + kLeadBytes + 1, address, kPageSize, data);
    uint8_t* tail = out + kLeadBytes + 1 + kPageFrameBytes;
    tail[0] = kOpWriteDisable;
    tail[1] = kOpReadStatus1;
    std::fill_n(tail + 2, status_bytes - 1, 0x00);
    const uint32_t page_lengths[kTransactionsAPage] = {kLeadBytes, 1, kPageFrameBytes, 1, static_cast<uint32_t>(status_bytes)};
    std::copy(std::begin(page_lengths), std::end(page_lengths), lengths);
    return kLeadBytes + 1 + kPageFrameBytes + 1 + status_bytes;
}

// Each page goes out as a status read, write enable, page program, write disable and a status
// read about as long as the part's typical program time at the adapter's clock, after which the
// next page's commands follow in the same exchange. The flash ignores commands while it is busy:
// a page whose first status read ended idle was taken; one behind a status read that ended busy
// may have been dropped and goes again (programming a page with the bytes it already holds leaves
// it as it is). `before_exchange` is told the position in `addresses` of the last page of each
// exchange before it goes. 1 when every page was taken; 0 when a transfer failed or the flash
// stayed busy past the busy bound (flash_wait_busy).
int write_pages_batched(ch341_class& dev, std::span<const uint32_t> addresses, std::span<const int> data,
                        const std::function<void(size_t last)>& before_exchange) {
    ByteTime byte(dev);
    // Positions in `addresses` of the pages not known to be taken yet, and those of an exchange
    // that go again: both made once, so that no exchange allocates.
    std::vector<size_t> waiting(addresses.size());
    for (size_t k = 0; k < waiting.size(); ++k) waiting[k] = k;
    std::vector<size_t> again;
    again.reserve(addresses.size());
    std::array<uint32_t, kTransactionsAPage * kMostPagesAnExchange> lengths{};
    while (!waiting.empty()) {
        const size_t status_bytes = long_status_bytes(dev, byte);
        const size_t page_bytes = kLeadBytes + 1 + kPageFrameBytes + 1 + status_bytes;
        const int per_exchange =
            byte.known() ? std::clamp(static_cast<int>(dev.iobuffer.size() / page_bytes), 1, kMostPagesAnExchange) : 1;
        const int count = std::min(per_exchange, static_cast<int>(waiting.size()));
        if (before_exchange) before_exchange(waiting[static_cast<size_t>(count) - 1]);
        size_t at = 0;
        for (int k = 0; k < count; ++k) {
            const uint32_t address = addresses[waiting[static_cast<size_t>(k)]];
            at += lay_out_page(dev, at, address, data.subspan(std::min<size_t>(address, data.size())), status_bytes,
                               lengths.data() + kTransactionsAPage * static_cast<size_t>(k));
        }
        const auto sent = std::chrono::steady_clock::now();
        if (dev.batch_transfer(std::span(lengths.data(), kTransactionsAPage * static_cast<size_t>(count))) == 0) return 0;
        byte.measured(std::chrono::steady_clock::now() - sent, at);
        // The status read right before a page's write enable: idle means its commands were taken.
        again.clear();
        bool last_busy = false;
        for (int k = 0; k < count; ++k) {
            const uint8_t* page = dev.iobuffer.data() + static_cast<size_t>(k) * page_bytes;
            if ((page[kLeadBytes - 1] & kStatusBusy) != 0) again.push_back(waiting[static_cast<size_t>(k)]);
            last_busy = (page[page_bytes - 1] & kStatusBusy) != 0;
        }
        // A slow page behind the last one, or a flash that took none: wait for it, within the bound.
        if ((last_busy || static_cast<int>(again.size()) == count) && flash_wait_busy(dev) == 0) return 0;
        again.insert(again.end(), waiting.begin() + count, waiting.end());
        waiting.swap(again);
    }
    return 1;
}

}  // namespace

int flash_program_pages(ch341_class& dev, std::span<const uint32_t> addresses, std::span<const int> data,
                        const std::function<void(size_t at)>& shown, const std::function<std::string()>& batches,
                        const std::function<std::string(uint32_t address)>& page) {
    const auto from = [&](uint32_t address) { return data.subspan(std::min<size_t>(address, data.size())); };
    if (dev.batches()) {
        // Noted before they go: a page that goes again counts once.
        for (const uint32_t address : addresses) flash_note_programmed(dev, address, kPageSize, from(address));
        return flash_step(dev, write_pages_batched(dev, addresses, data, shown) == 1, [&] { return batches(); });
    }
    for (size_t k = 0; k < addresses.size(); ++k) {
        shown(k);
        const uint32_t address = addresses[k];
        if (flash_step(dev, flash_program(dev, address, kPageSize, from(address)) == 1, [&] { return page(address); }) == 0)
            return 0;
    }
    return 1;
}
