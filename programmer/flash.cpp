#include "flash.h"

#include <algorithm>
#include <string>

#include "Log.h"
#include "ch341_wrapper.h"
#include "parts.h"
#include "platform.h"

namespace {

// Opcodes of the common SPI NOR command set.
constexpr uint8_t kOpWriteEnable = 0x06;
constexpr uint8_t kOpWriteDisable = 0x04;
constexpr uint8_t kOpBlockErase64 = 0xD8;
constexpr uint8_t kOpSectorErase4 = 0x20;
constexpr uint8_t kOpReadStatus1 = 0x05;
constexpr uint8_t kOpPageProgram = 0x02;
constexpr uint8_t kOpRead = 0x03;
constexpr uint8_t kOpJedecId = 0x9F;

// The JEDEC frame: the opcode, then three id bytes and two spare ones clocked by repeating it.
constexpr int kJedecFrameSize = 6;
// The target id read: opcode, address, then the id in byte 4 and eleven bytes nobody looks at.
constexpr int kTargetIdFrameSize = 16;
// A clip that found no accepted flash waits this long before probing again.
constexpr int kNoFlashPauseMs = 500;
constexpr int kBusyPollMs = 1;

// Opcode and address, high byte first, into bytes 0 to 3.
void put_header(ch341_class& dev, uint8_t opcode, uint32_t address) {
    dev.iobuffer[0] = opcode;
    dev.iobuffer[1] = static_cast<uint8_t>(address >> 16);
    dev.iobuffer[2] = static_cast<uint8_t>(address >> 8);
    dev.iobuffer[3] = static_cast<uint8_t>(address);
}

}  // namespace

bool accepted_jedec_id(int id) { return flash_part(id) != nullptr; }

// The id is in bytes 1 to 3 of the reply.
int flash_read_id(ch341_class& dev, int& id) {
    std::fill_n(dev.iobuffer.begin(), kJedecFrameSize, kOpJedecId);
    const int done = dev.framed_transfer(kJedecFrameSize);
    id = dev.iobuffer[1] << 16 | dev.iobuffer[2] << 8 | dev.iobuffer[3];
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
    const int id = flash_read_id(dev);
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

int flash_read_vtx_id(ch341_class& dev) { return flash_read_frame(dev, kTargetIdAddress, kTargetIdFrameSize); }

int flash_received_target_id(const ch341_class& dev) { return dev.iobuffer[kHeaderSize]; }

int flash_send(ch341_class& dev, std::initializer_list<uint8_t> bytes) {
    std::copy(bytes.begin(), bytes.end(), dev.iobuffer.begin());
    return dev.framed_transfer(static_cast<int>(bytes.size()));
}

int flash_write_enable(ch341_class& dev) { return flash_send(dev, {kOpWriteEnable}); }

int flash_write_disable(ch341_class& dev) { return flash_send(dev, {kOpWriteDisable}); }

int flash_erase_block64(ch341_class& dev) { return flash_send(dev, {kOpBlockErase64, 0x00, 0x00, 0x00}); }

int flash_earse_section(ch341_class& dev, uint32_t addr) {
    put_header(dev, kOpSectorErase4, addr);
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
        if (flash_read_status(dev) == 0) return 0;
        platform::sleep_ms(kBusyPollMs);
    }
    return 1;
}

int flash_write_page(ch341_class& dev, uint32_t baseAddress, int len, std::span<const int> firmware) {
    put_header(dev, kOpPageProgram, baseAddress);
    for (int i = 0; i < len; ++i) {
        const auto index = static_cast<size_t>(i);
        const int element = index < firmware.size() ? firmware[index] : 0xFF;
        const auto byte = static_cast<uint8_t>(element >= 0 && element <= 0xFF ? element : 0xFF);
        dev.iobuffer[kHeaderSize + index] = byte;
        dev.write_crc = (dev.write_crc + byte) % 65536;
        const size_t address = baseAddress + index;
        if (address < dev.programmed.size()) dev.programmed[address] = byte;
    }
    return dev.framed_transfer(kHeaderSize + len);
}

int flash_read_frame(ch341_class& dev, uint32_t address, int length) {
    put_header(dev, kOpRead, address);
    dev.iobuffer[kHeaderSize] = 0x00;
    return dev.framed_transfer(length);
}

int flash_read_data(ch341_class& dev, uint32_t address, std::span<uint8_t> out) {
    std::fill(out.begin(), out.end(), 0xFF);
    for (size_t done = 0; done < out.size();) {
        const size_t length = std::min(kReadFrameSize, out.size() - done);
        if (flash_read_frame(dev, address + static_cast<uint32_t>(done), kHeaderSize + static_cast<int>(length)) == 0) return 0;
        std::copy_n(dev.iobuffer.begin() + kHeaderSize, length, out.begin() + static_cast<std::ptrdiff_t>(done));
        done += length;
    }
    return 1;
}
