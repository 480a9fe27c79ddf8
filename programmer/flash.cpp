#include "flash.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <thread>

#include "Log.h"
#include "ch341_wrapper.h"
#include "parts.h"
#include "spi_clock.h"
#include "platform.h"

namespace {


// The JEDEC frame: the opcode, then three id bytes and two spare ones clocked by repeating it.
constexpr int kJedecFrameSize = 6;
// The target id read: opcode, address, then the id and eleven bytes nobody looks at.
constexpr int kTargetIdDataBytes = 12;
// A clip that found no accepted flash waits this long before probing again.
constexpr int kNoFlashPauseMs = 500;
constexpr int kBusyPollMs = 1;
// A batch of read frames ends where iobuffer does, or at this many frames.
constexpr size_t kMostFramesABatch = 64;

// Opcode and address, high byte first, into out[0] to out[3].
void put_header(uint8_t* out, uint8_t opcode, uint32_t address) {
    out[0] = opcode;
    out[1] = static_cast<uint8_t>(address >> 16);
    out[2] = static_cast<uint8_t>(address >> 8);
    out[3] = static_cast<uint8_t>(address);
}

// The id in bytes 1 to 3 of a JEDEC frame's reply.
int received_id(const uint8_t* reply) { return reply[1] << 16 | reply[2] << 8 | reply[3]; }

// Byte i of a program of `firmware`: its element, 0xFF where it has none or one that is no byte.
uint8_t page_byte(std::span<const int> firmware, size_t i) {
    const int element = i < firmware.size() ? firmware[i] : 0xFF;
    return static_cast<uint8_t>(element >= 0 && element <= 0xFF ? element : 0xFF);
}

}  // namespace

bool accepted_jedec_id(int id) { return flash_part(id) != nullptr; }

int flash_read_id(ch341_class& dev, int& id) {
    std::fill_n(dev.iobuffer.begin(), kJedecFrameSize, kOpJedecId);
    const int done = dev.framed_transfer(kJedecFrameSize);
    id = received_id(dev.iobuffer.data());
    return done;
}

bool flash_id_says_nothing(int id) { return id == 0xFFFFFF || id == 0x000000; }

int flash_read_settled_id(ch341_class& dev, int& id) {
    // Where the clock may step, an accepted id is read twice: a clip that misses bits garbles the
    // id now and then into an accepted one.
    const auto garbled = [&](int read) {
        if (flash_id_says_nothing(read)) return std::optional<std::string>();
        if (!accepted_jedec_id(read)) return std::optional(format_text("the JEDEC id read %06X", static_cast<unsigned>(read)));
        if (!spi_clock_can_step(dev)) return std::optional<std::string>();
        const int again = flash_read_id(dev);
        if (again == read) return std::optional<std::string>();
        return std::optional(format_text("two reads of the JEDEC id gave %06X and %06X", static_cast<unsigned>(read),
                                         static_cast<unsigned>(again)));
    };
    int done = flash_read_id(dev, id);
    for (auto why = garbled(id); done == 1 && why && spi_clock_step_down(dev, *why); why = garbled(id)) done = flash_read_id(dev, id);
    return done;
}

int flash_read_id(ch341_class& dev) {
    int id = 0;
    flash_read_id(dev, id);
    return id;
}

void flash_connect(ch341_class& dev) {
    if (dev.dev_connected.load(std::memory_order_relaxed) == 0) {
        dev.flash_connected.store(0, std::memory_order_relaxed);
        return;
    }
    int id = 0;
    flash_read_settled_id(dev, id);
    // A clip taken off lets the next one start at the top clock.
    if (flash_id_says_nothing(id)) spi_clock_reset(dev);
    const bool accepted = accepted_jedec_id(id);
    // Said when it changes: a refused clip is probed every 0.6 s.
    const int previous = dev.jedec_id.exchange(id, std::memory_order_relaxed);
    if (dev.flash_connected.load(std::memory_order_relaxed) == 0) {
        if (accepted) {
            dev.flash_connected.store(1, std::memory_order_relaxed);
            log_info("flash %06X found", static_cast<unsigned>(id));
        } else {
            if (id != previous) log_warn("flash id %06X not accepted (EF4014 or 5E6014 expected)", static_cast<unsigned>(id));
            platform::sleep_ms(kNoFlashPauseMs);
        }
    } else if (!accepted) {
        dev.flash_connected.store(0, std::memory_order_relaxed);
        log_warn("flash lost: id %06X", static_cast<unsigned>(id));
    }
}

int flash_read_vtx_id(ch341_class& dev) { return flash_read_frame(dev, kTargetIdAddress, kTargetIdDataBytes); }

int flash_received_target_id(const ch341_class& dev) { return flash_read_bytes(dev)[0]; }

int flash_send(ch341_class& dev, std::initializer_list<uint8_t> bytes) {
    std::copy(bytes.begin(), bytes.end(), dev.iobuffer.begin());
    return dev.framed_transfer(static_cast<int>(bytes.size()));
}

int flash_write_enable(ch341_class& dev) { return flash_send(dev, {kOpWriteEnable}); }

int flash_write_disable(ch341_class& dev) { return flash_send(dev, {kOpWriteDisable}); }

int flash_erase_block64(ch341_class& dev) { return flash_send(dev, {kOpBlockErase64, 0x00, 0x00, 0x00}); }

int flash_earse_section(ch341_class& dev, uint32_t addr) {
    put_header(dev.iobuffer.data(), kOpSectorErase4, addr);
    return dev.framed_transfer(kHeaderSize);
}

int flash_read_status(ch341_class& dev) {
    const int done = flash_send(dev, {kOpReadStatus1, 0x00});
    dev.flash_status_reg1 = dev.iobuffer[1];
    return done;
}

int flash_wait_busy(ch341_class& dev) {
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::milliseconds(dev.busy_limit_ms.load(std::memory_order_relaxed));
    if (flash_read_status(dev) == 0) return 0;
    while ((dev.flash_status_reg1 & kStatusBusy) != 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
            dev.step_cause = format_text("the flash stayed busy for %lld ms (status %02X)", static_cast<long long>(waited.count()),
                                         dev.flash_status_reg1);
            log_error("busy wait ran out: %s", dev.step_cause.c_str());
            return 0;
        }
        // A status read at most every millisecond: on a USB adapter the read itself takes a
        // frame, which is the wait; only a quicker one is topped up with sleep.
        const auto asked = std::chrono::steady_clock::now();
        if (flash_read_status(dev) == 0) return 0;
        const auto rest = std::chrono::milliseconds(kBusyPollMs) - (std::chrono::steady_clock::now() - asked);
        if (rest > std::chrono::steady_clock::duration::zero()) std::this_thread::sleep_for(rest);
    }
    return 1;
}

void flash_note_programmed(ch341_class& dev, uint32_t baseAddress, int len, std::span<const int> firmware) {
    for (size_t i = 0; i < static_cast<size_t>(len); ++i) {
        const uint8_t byte = page_byte(firmware, i);
        dev.write_crc = (dev.write_crc + byte) % 65536;
        const size_t address = baseAddress + i;
        if (address < dev.programmed.size()) dev.programmed[address] = byte;
    }
}

void flash_put_program_frame(uint8_t* out, uint32_t baseAddress, int len, std::span<const int> firmware) {
    put_header(out, kOpPageProgram, baseAddress);
    for (size_t i = 0; i < static_cast<size_t>(len); ++i) out[kHeaderSize + i] = page_byte(firmware, i);
}

int flash_write_page(ch341_class& dev, uint32_t baseAddress, int len, std::span<const int> firmware) {
    flash_put_program_frame(dev.iobuffer.data(), baseAddress, len, firmware);
    flash_note_programmed(dev, baseAddress, len, firmware);
    return dev.framed_transfer(kHeaderSize + len);
}

int flash_program(ch341_class& dev, uint32_t baseAddress, int len, std::span<const int> firmware) {
    // Disabled before the wait: the latch clears when the program ends anyway.
    return flash_write_enable(dev) && flash_write_page(dev, baseAddress, len, firmware) && flash_write_disable(dev) &&
           flash_wait_busy(dev);
}

namespace {

// The bytes before a read frame's data: the opcode and the address, and for the fast read one
// dummy byte.
int read_header_bytes(const ch341_class& dev) { return spi_fast_read(dev) ? kHeaderSize + 1 : kHeaderSize; }

// A read frame's opcode, address and (fast read) dummy byte at `at` in iobuffer; the first data
// byte goes out as 00 too, as the plain read has always sent it.
void put_read_header(ch341_class& dev, size_t at, uint32_t address) {
    const bool fast = spi_fast_read(dev);
    put_header(dev.iobuffer.data() + at, fast ? kOpFastRead : kOpRead, address);
    dev.iobuffer[at + kHeaderSize] = 0x00;
    if (fast) dev.iobuffer[at + kHeaderSize + 1] = 0x00;
}

// What one exchange of a read carries: its frames' lengths (a read frame, then a JEDEC frame
// after it when watched), and the data bytes it reads.
struct ReadExchange {
    std::array<uint32_t, 2 * kMostFramesABatch> lengths{};
    size_t count = 0;
    size_t data = 0;
};

// Lays the next exchange of a batched read out in iobuffer: frames of `frame` bytes from
// `address` + `done` on, each followed by a JEDEC frame when watched, as many as iobuffer holds.
ReadExchange lay_out_reads(ch341_class& dev, uint32_t address, size_t size, size_t done, size_t frame, bool watched) {
    const size_t header = static_cast<size_t>(read_header_bytes(dev));
    const size_t id_bytes = watched ? kJedecFrameSize : 0;
    ReadExchange exchange;
    size_t at = 0;
    while (done + exchange.data < size && exchange.count + 2 <= exchange.lengths.size()) {
        const size_t length = std::min(frame, size - done - exchange.data);
        if (at + header + length + id_bytes > dev.iobuffer.size()) break;
        put_read_header(dev, at, address + static_cast<uint32_t>(done + exchange.data));
        exchange.lengths[exchange.count++] = static_cast<uint32_t>(header + length);
        at += header + length;
        exchange.data += length;
        if (!watched) continue;
        std::fill_n(dev.iobuffer.begin() + static_cast<std::ptrdiff_t>(at), kJedecFrameSize, kOpJedecId);
        exchange.lengths[exchange.count++] = kJedecFrameSize;
        at += kJedecFrameSize;
    }
    return exchange;
}

// Each frame an exchange of its own, and the id's after it: as the maker's library moves them.
int read_one_by_one(ch341_class& dev, uint32_t address, std::span<uint8_t> out, size_t frame, std::vector<int>* ids) {
    for (size_t done = 0; done < out.size();) {
        const size_t length = std::min(frame, out.size() - done);
        if (flash_read_frame(dev, address + static_cast<uint32_t>(done), static_cast<int>(length)) == 0) return 0;
        std::copy_n(flash_read_bytes(dev), length, out.begin() + static_cast<std::ptrdiff_t>(done));
        done += length;
        if (ids == nullptr) continue;
        int id = 0;
        if (flash_read_id(dev, id) == 0) return 0;
        ids->push_back(id);
    }
    return 1;
}

}  // namespace

int flash_read_frame(ch341_class& dev, uint32_t address, int data_bytes) {
    put_read_header(dev, 0, address);
    return dev.framed_transfer(read_header_bytes(dev) + data_bytes);
}

const uint8_t* flash_read_bytes(const ch341_class& dev) { return dev.iobuffer.data() + read_header_bytes(dev); }

int flash_read_watched(ch341_class& dev, uint32_t address, std::span<uint8_t> out, size_t frame, std::vector<int>* ids) {
    std::fill(out.begin(), out.end(), 0xFF);
    if (!dev.batches()) return read_one_by_one(dev, address, out, frame, ids);
    const size_t header = static_cast<size_t>(read_header_bytes(dev));
    for (size_t done = 0; done < out.size();) {
        const ReadExchange exchange = lay_out_reads(dev, address, out.size(), done, frame, ids != nullptr);
        if (dev.batch_transfer(std::span(exchange.lengths.data(), exchange.count)) == 0) return 0;
        size_t at = 0;
        for (size_t k = 0; k < exchange.count; ++k) {
            const uint8_t* begin = dev.iobuffer.data() + at;
            at += exchange.lengths[k];
            if (ids != nullptr && k % 2 == 1) {
                ids->push_back(received_id(begin));
                continue;
            }
            const size_t length = exchange.lengths[k] - header;
            std::copy_n(begin + header, length, out.begin() + static_cast<std::ptrdiff_t>(done));
            done += length;
        }
    }
    return 1;
}

int flash_read_data(ch341_class& dev, uint32_t address, std::span<uint8_t> out, size_t frame) {
    return flash_read_watched(dev, address, out, frame, nullptr);
}
