#include "flash.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include "ch341_wrapper.h"
#include "platform.h"

int flash_status_reg1 = 1;
int pageNum = 0;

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

// Accepted JEDEC ids: Winbond W25Q80 and its 0x5E-manufacturer twin, both 1 MiB.
constexpr int kJedecW25Q80 = 0xEF4014;
constexpr int kJedecTwin = 0x5E6014;
// The JEDEC frame: the opcode, then three id bytes and two spare ones clocked by repeating it.
constexpr int kJedecFrameSize = 6;
// The target id read: opcode, address, then the id in byte 4 and eleven bytes nobody looks at.
constexpr int kTargetIdFrameSize = 16;
// Reads outside the update move 4 KiB a frame: one adapter round trip per 4 KiB instead of per page.
constexpr int kReadChunk = 4096;
// A clip that found no accepted flash waits this long before probing again.
constexpr int kNoFlashPauseMs = 500;

constexpr int kStatusBusy = 0x01;  // bit 0 of status register 1: an erase or program is running

// Flash layout: the image in the 64 KiB block at 0, the target id alone at the start of the
// 4 KiB sector after it.
constexpr int kPageSize = 256;
// Opcode and three address bytes come before the data of a program or read frame.
constexpr int kHeaderSize = 4;

// The slowest step waited on is the 64 KiB block erase: 0.15 s typical, 2 s at most on a
// W25Q80. Ten seconds leaves a wide margin yet still ends the wait on a flash that hangs.
constexpr int kDefaultBusyLimitMs = 10000;
constexpr int kBusyPollMs = 1;

std::atomic<int> busy_limit_ms{kDefaultBusyLimitMs};

int send(ch341_class& dev, std::initializer_list<uint8_t> bytes) {
    std::copy(bytes.begin(), bytes.end(), dev.iobuffer.begin());
    return dev.framed_transfer(static_cast<int>(bytes.size()));
}

// Opcode and address, high byte first, into bytes 0 to 3.
void put_header(ch341_class& dev, uint8_t opcode, uint32_t address) {
    dev.iobuffer[0] = opcode;
    dev.iobuffer[1] = static_cast<uint8_t>(address >> 16);
    dev.iobuffer[2] = static_cast<uint8_t>(address >> 8);
    dev.iobuffer[3] = static_cast<uint8_t>(address);
}

// A read of `length` bytes from `address` on: the data arrive from byte 4 of the frame on.
// Bytes past the fifth go out as the buffer holds them; the flash ignores them while it sends.
int read_frame(ch341_class& dev, uint32_t address, int length) {
    put_header(dev, kOpRead, address);
    dev.iobuffer[kHeaderSize] = 0x00;
    return dev.framed_transfer(length);
}

// Progress before page p of a phase that starts at `base`: whole percent halved, plus one.
double progress(double base, int p) {
    const int q = 100 * p / pageNum;
    return base + q / 2.0 + 1;
}

bool accepted_jedec_id(int id) { return id == kJedecW25Q80 || id == kJedecTwin; }

// Reads the file whole into `image`. 0 when it cannot be read, is larger than the image area,
// or holds a different number of bytes than the size taken before.
int load_image(const std::string& path, int size, std::vector<int>& image) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return 0;
    // One byte more than expected tells a file that grew since its size was taken.
    std::vector<char> bytes(static_cast<size_t>(size) + 1);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (in.bad() || in.gcount() != size) return 0;
    image.resize(static_cast<size_t>(size));
    std::transform(bytes.begin(), bytes.begin() + size, image.begin(),
                   [](char b) { return static_cast<int>(static_cast<unsigned char>(b)); });
    return 1;
}

// The target id at 0x010000 must read back as it was programmed.
int verify_target(ch341_class& dev) {
    if (read_frame(dev, kTargetIdAddress, kHeaderSize + 1) == 0) return 0;
    return dev.iobuffer[kHeaderSize] == dev.programmed[kTargetIdAddress] ? 1 : 0;
}

}  // namespace

int flash_read_id(ch341_class& dev) {
    std::fill_n(dev.iobuffer.begin(), kJedecFrameSize, kOpJedecId);
    dev.framed_transfer(kJedecFrameSize);
    return dev.iobuffer[1] << 16 | dev.iobuffer[2] << 8 | dev.iobuffer[3];
}

void flash_connect(ch341_class& dev) {
    if (dev.dev_connected.load(std::memory_order_relaxed) == 0) {
        dev.flash_connected.store(0, std::memory_order_relaxed);
        return;
    }
    const bool accepted = accepted_jedec_id(flash_read_id(dev));
    if (dev.flash_connected.load(std::memory_order_relaxed) == 0) {
        if (accepted) {
            dev.flash_connected.store(1, std::memory_order_relaxed);
        } else {
            platform::sleep_ms(kNoFlashPauseMs);
        }
    } else if (!accepted) {
        dev.flash_connected.store(0, std::memory_order_relaxed);
    }
}

void flash_read_vtx_id(ch341_class& dev) { read_frame(dev, kTargetIdAddress, kTargetIdFrameSize); }

int flash_received_target_id(const ch341_class& dev) { return dev.iobuffer[kHeaderSize]; }

std::chrono::milliseconds flash_set_busy_limit(std::chrono::milliseconds limit) {
    return std::chrono::milliseconds(busy_limit_ms.exchange(static_cast<int>(limit.count()), std::memory_order_relaxed));
}

int flash_write_enable(ch341_class& dev) { return send(dev, {kOpWriteEnable}); }

int flash_write_disable(ch341_class& dev) { return send(dev, {kOpWriteDisable}); }

int flash_erase_block64(ch341_class& dev) { return send(dev, {kOpBlockErase64, 0x00, 0x00, 0x00}); }

int flash_earse_section(ch341_class& dev, uint32_t addr) {
    put_header(dev, kOpSectorErase4, addr);
    return dev.framed_transfer(kHeaderSize);
}

int flash_read_status(ch341_class& dev) {
    const int done = send(dev, {kOpReadStatus1, 0x00});
    flash_status_reg1 = dev.iobuffer[1];
    return done;
}

int flash_wait_busy(ch341_class& dev) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(busy_limit_ms.load(std::memory_order_relaxed));
    if (flash_read_status(dev) == 0) return 0;
    while ((flash_status_reg1 & kStatusBusy) != 0) {
        if (std::chrono::steady_clock::now() >= deadline) return 0;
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

int flash_read_data(ch341_class& dev, uint32_t address, std::span<uint8_t> out) {
    std::fill(out.begin(), out.end(), 0xFF);
    for (size_t done = 0; done < out.size();) {
        const size_t length = std::min<size_t>(kReadChunk, out.size() - done);
        if (read_frame(dev, address + static_cast<uint32_t>(done), kHeaderSize + static_cast<int>(length)) == 0) return 0;
        std::copy_n(dev.iobuffer.begin() + kHeaderSize, length, out.begin() + static_cast<std::ptrdiff_t>(done));
        done += length;
    }
    return 1;
}

int flash_restore(ch341_class& dev, std::span<const uint8_t> backup) {
    if (backup.size() != static_cast<size_t>(kBackupSize)) return 0;
    if (flash_erase(dev) == 0) return 0;
    // flash_write_page takes the update's image elements.
    const std::vector<int> elements(backup.begin(), backup.end());
    const std::span<const int> whole(elements);
    for (size_t address = 0; address < whole.size(); address += kPageSize) {
        const auto page = whole.subspan(address, kPageSize);
        // An erased page already reads 0xFF: programming it would only cost time.
        if (std::all_of(page.begin(), page.end(), [](int byte) { return byte == 0xFF; })) continue;
        if (!(flash_write_enable(dev) && flash_write_page(dev, static_cast<uint32_t>(address), kPageSize, page) &&
              flash_write_disable(dev) && flash_wait_busy(dev)))
            return 0;
    }
    std::vector<uint8_t> read_back(backup.size());
    if (flash_read_data(dev, 0, read_back) == 0) return 0;
    return std::equal(read_back.begin(), read_back.end(), backup.begin()) ? 1 : 0;
}

int flash_erase(ch341_class& dev) {
    return flash_write_enable(dev) && flash_erase_block64(dev) && flash_wait_busy(dev) &&
           flash_write_disable(dev) && flash_write_enable(dev) && flash_earse_section(dev, kTargetIdAddress) &&
           flash_wait_busy(dev) && flash_write_disable(dev);
}

int flash_write_target(ch341_class& dev, std::span<const int> target) {
    // Disabled before the wait, as for the image pages: the latch clears when the program ends anyway.
    return flash_write_enable(dev) && flash_write_page(dev, kTargetIdAddress, 1, target) &&
           flash_write_disable(dev) && flash_wait_busy(dev);
}

int flash_write_file(ch341_class& dev) {
    pageNum = (dev.fw_full_size + kPageSize - 1) >> 8;
    dev.percent.store(0, std::memory_order_relaxed);
    dev.write_crc = 0;  // the target id's byte does not belong to the image's sum
    const std::span<const int> whole(dev.image);
    for (int p = 0; p < pageNum; ++p) {
        dev.percent.store(progress(0, p), std::memory_order_relaxed);
        const auto address = static_cast<uint32_t>(p * kPageSize);
        const auto rest = whole.subspan(std::min<size_t>(address, whole.size()));
        if (!(flash_write_enable(dev) && flash_write_page(dev, address, kPageSize, rest) && flash_write_disable(dev) &&
              flash_wait_busy(dev)))
            return 0;
    }
    return 1;
}

int flash_read_file(ch341_class& dev) {
    dev.percent.store(50, std::memory_order_relaxed);
    dev.read_crc = 0;
    int all_match = 1;
    for (int p = 0; p < pageNum; ++p) {
        dev.percent.store(progress(50, p), std::memory_order_relaxed);
        const auto address = static_cast<size_t>(p * kPageSize);
        if (read_frame(dev, static_cast<uint32_t>(address), kHeaderSize + kPageSize) == 0) return 0;
        // A mismatch does not stop the read-back: the sum still covers every page.
        for (size_t i = 0; i < kPageSize; ++i) {
            const uint8_t byte = dev.iobuffer[kHeaderSize + i];
            dev.read_crc = (dev.read_crc + byte) % 65536;
            if (byte != dev.programmed[address + i]) all_match = 0;
        }
    }
    return all_match;
}

void flash_update(ch341_class& dev) {
    dev.success.store(0, std::memory_order_relaxed);
    const std::string path = dev.fw_path.get();
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    // A larger image would run into the target id's sector and past the erased block.
    if (error || size > kImageAreaSize) return;
    dev.fw_full_size = static_cast<int>(size);
    dev.percent.store(0, std::memory_order_relaxed);
    if (load_image(path, dev.fw_full_size, dev.image) == 0) return;

    const int target[] = {dev.vtx_id.load(std::memory_order_relaxed)};
    if (!(flash_erase(dev) && flash_write_target(dev, target) && flash_write_file(dev) && flash_read_file(dev) &&
          verify_target(dev)))
        return;
    dev.success.store(dev.write_crc == dev.read_crc ? 1 : 0, std::memory_order_relaxed);
}
