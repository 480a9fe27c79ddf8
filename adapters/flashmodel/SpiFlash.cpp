#include "SpiFlash.h"

#include <algorithm>

namespace flashmodel {

namespace {

// Opcodes of the common SPI NOR command set that a W25Q80 answers.
constexpr uint8_t kReadId = 0x9F;
constexpr uint8_t kRead = 0x03;
constexpr uint8_t kFastRead = 0x0B;
constexpr uint8_t kReadStatus1 = 0x05;
constexpr uint8_t kReadStatus2 = 0x35;
constexpr uint8_t kWriteEnable = 0x06;
constexpr uint8_t kWriteDisable = 0x04;
constexpr uint8_t kPageProgram = 0x02;
constexpr uint8_t kSectorErase = 0x20;
constexpr uint8_t kBlockErase32 = 0x52;
constexpr uint8_t kBlockErase64 = 0xD8;
constexpr uint8_t kChipErase = 0x60;
constexpr uint8_t kChipEraseAlt = 0xC7;
constexpr uint8_t kWriteStatus = 0x01;
constexpr uint8_t kVolatileStatusWriteEnable = 0x50;

// MISO is pulled up: whenever the flash does not drive it the host reads all ones.
constexpr uint8_t kNotDriving = 0xFF;
constexpr uint8_t kErased = 0xFF;

constexpr uint8_t kStatusBusy = 0x01;
constexpr uint8_t kStatusWel = 0x02;
// BP0-BP2 (bits 2-4), TB (5), SEC (6), SRP0 (7): what a status write sets. SRP0 locks the
// register only together with the WP pin held low, and the adapters hold WP high, so it is kept
// but never refuses a write here.
constexpr uint8_t kStatusWritable = 0xFC;
constexpr uint8_t kStatusTopBottom = 0x20;
constexpr uint8_t kStatusSector = 0x40;
// Status register 2: SRP1 (bit 0) locks the status registers down until the power goes; the
// other bits (QE, CMP, the security locks) stay at their factory state, clear.
constexpr uint8_t kStatus2Srp1 = 0x01;
// A status write carries status register 1, and may carry status register 2 after it.
constexpr size_t kStatusWriteShort = 2;
constexpr size_t kStatusWriteLong = 3;

// Opcode, three address bytes.
constexpr size_t kAddressedFrame = 4;
// Fast read clocks one dummy byte between the address and the data.
constexpr size_t kFastReadDataStart = 5;

constexpr size_t kSector = 4 * 1024;
constexpr size_t kBlock32 = 32 * 1024;
constexpr size_t kBlock64 = 64 * 1024;

// Typical times from the W25Q80 datasheet (tPP, tSE, tBE1, tBE2, tCE), in seconds.
constexpr double kPageProgramSeconds = 0.0008;
constexpr double kSectorEraseSeconds = 0.045;
constexpr double kBlock32EraseSeconds = 0.120;
constexpr double kBlock64EraseSeconds = 0.150;
constexpr double kChipEraseSeconds = 2.0;
constexpr double kStatusWriteSeconds = 0.010;  // tW

// Capacity codes that 24-bit addresses can reach: 0x10 (64 KiB) to 0x18 (16 MiB).
constexpr unsigned kSmallestCapacityCode = 0x10;
constexpr unsigned kLargestCapacityCode = 0x18;
constexpr unsigned kW25Q80CapacityCode = 0x14;

bool is_status_read(uint8_t opcode) { return opcode == kReadStatus1 || opcode == kReadStatus2; }

}  // namespace

SpiFlash::SpiFlash(uint32_t jedec) : jedec_(jedec & 0xFFFFFF), memory_(capacity_for(jedec), kErased) {}

size_t SpiFlash::capacity_for(uint32_t jedec) {
    // Any other code (an id of all zeros or all ones, say) keeps the array of the W25Q80,
    // so the flash can be made to answer any id.
    const unsigned code = jedec & 0xFF;
    if (code < kSmallestCapacityCode || code > kLargestCapacityCode) return size_t{1} << kW25Q80CapacityCode;
    return size_t{1} << code;
}

void SpiFlash::select() {
    selected_ = true;
    ignored_ = false;
    position_ = 0;
    address_ = 0;
    latch_.fill(kErased);
}

uint8_t SpiFlash::exchange(uint8_t mosi) {
    if (!selected_) return kNotDriving;
    const size_t position = position_++;
    if (position == 0) {
        opcode_ = mosi;
        ignored_ = busy() && !is_status_read(mosi);
        return kNotDriving;
    }
    if (ignored_) return kNotDriving;
    if (position < kAddressedFrame) address_ = (address_ << 8) | mosi;
    return answer(position, mosi);
}

uint8_t SpiFlash::answer(size_t position, uint8_t mosi) {
    switch (opcode_) {
    case kReadId:
        return position < kAddressedFrame ? static_cast<uint8_t>(jedec_ >> (8 * (3 - position))) : kNotDriving;
    case kReadStatus1:
        // With real timing BUSY may drop in the middle of a long status frame, as on the chip.
        busy();
        return status1();
    case kReadStatus2:
        return status_locked_ ? kStatus2Srp1 : 0x00;
    case kWriteStatus:
        if (position == 1) latch_[0] = mosi;
        return kNotDriving;
    case kRead:
        return position >= kAddressedFrame ? read_byte(address_ + position - kAddressedFrame) : kNotDriving;
    case kFastRead:
        return position >= kFastReadDataStart ? read_byte(address_ + position - kFastReadDataStart) : kNotDriving;
    case kPageProgram:
        // The latch is addressed by the low address byte alone: data past the page end wraps
        // to its start, and of more than 256 bytes the last 256 are kept.
        if (position >= kAddressedFrame) latch_[(address_ + position - kAddressedFrame) % kPageSize] = mosi;
        return kNotDriving;
    default:
        return kNotDriving;
    }
}

uint8_t SpiFlash::status1() const {
    return static_cast<uint8_t>(status_ | (operation_ ? kStatusBusy : 0) | (wel_ ? kStatusWel : 0));
}

Range SpiFlash::protected_range(uint8_t status1, size_t capacity) {
    const unsigned bp = (status1 >> 2) & 0x07;
    const bool bottom = (status1 & kStatusTopBottom) != 0;
    const bool sectors = (status1 & kStatusSector) != 0;
    // The W25Q80's table: BP 1 to 4 protect 1/16 to 1/2 of the array in 64 KiB blocks, or with SEC
    // 4, 8, 16 and 32 KiB; BP 5 without SEC, and BP 6 and 7 always, protect all of it.
    size_t length = 0;
    if (bp == 0) {
        length = 0;
    } else if (bp >= 6 || (bp == 5 && !sectors)) {
        length = capacity;
    } else if (sectors) {
        length = kSector << std::min(bp - 1, 3u);
    } else {
        length = (capacity / 16) << (bp - 1);
    }
    length = std::min(length, capacity);
    return {bottom ? 0 : capacity - length, length};
}

bool SpiFlash::writable(size_t begin, size_t length) const {
    const Range guarded = protected_range(status_, memory_.size());
    return guarded.length == 0 || begin + length <= guarded.offset || begin >= guarded.offset + guarded.length;
}

uint8_t SpiFlash::read_byte(size_t address) const {
    address &= address_mask();
    if (faults_.swap_read) {
        const size_t first = *faults_.swap_read & address_mask();
        const size_t second = (first + 1) & address_mask();
        if (address == first) return memory_[second];
        if (address == second) return memory_[first];
    }
    return memory_[address];
}

void SpiFlash::deselect() {
    if (!selected_) return;
    selected_ = false;
    if (position_ == 0 || ignored_) return;
    execute_at_deselect();
}

void SpiFlash::execute_at_deselect() {
    // The chip only acts on a frame whose length fits the command exactly; an erase cut short
    // or overlong is dropped, so a glitch on the bus cannot erase the wrong block.
    // A program or erase that would touch a protected byte is ignored without a word, as the
    // chip does: WEL clears and nothing starts.
    const auto guarded_start = [this](size_t begin, size_t length, bool program, double seconds) {
        if (writable(begin, length)) {
            start(begin, length, program, seconds);
        } else {
            wel_ = false;
        }
    };
    const auto erase = [this, &guarded_start](size_t block, double seconds) {
        if (wel_ && position_ == kAddressedFrame) guarded_start((address_ & address_mask()) & ~(block - 1), block, false, seconds);
    };
    const bool volatile_write = volatile_write_enabled_;
    volatile_write_enabled_ = false;
    switch (opcode_) {
    case kWriteEnable:
        wel_ = true;
        return;
    case kWriteDisable:
        wel_ = false;
        return;
    case kVolatileStatusWriteEnable:
        volatile_write_enabled_ = true;
        return;
    case kWriteStatus:
        // Taken only at the end of the eighth or sixteenth data bit, and not while locked down.
        if (status_locked_ || (position_ != kStatusWriteShort && position_ != kStatusWriteLong)) return;
        if (volatile_write) {
            // Takes effect at once, without BUSY, and is lost when the power goes.
            status_ = static_cast<uint8_t>(latch_[0] & kStatusWritable);
        } else if (wel_) {
            start(0, 0, false, kStatusWriteSeconds);
            operation_->status_write = true;
        }
        return;
    case kReadStatus1:
        // Without timing, the first status read that has seen BUSY lets the operation finish.
        if (timing_ == Timing::none && position_ > 1 && operation_ && !operation_->held) complete();
        return;
    case kPageProgram:
        if (wel_ && position_ > kAddressedFrame) {
            guarded_start((address_ & address_mask()) & ~(kPageSize - 1), kPageSize, true, kPageProgramSeconds);
        }
        return;
    case kSectorErase:
        return erase(kSector, kSectorEraseSeconds);
    case kBlockErase32:
        return erase(kBlock32, kBlock32EraseSeconds);
    case kBlockErase64:
        return erase(kBlock64, kBlock64EraseSeconds);
    case kChipErase:
    case kChipEraseAlt:
        // Any protected block keeps the whole chip erase from starting.
        if (wel_ && position_ == 1) guarded_start(0, memory_.size(), false, kChipEraseSeconds);
        return;
    default:
        return;
    }
}

void SpiFlash::start(size_t begin, size_t length, bool program, double seconds) {
    const auto duration = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    operation_ = Operation{begin, length, program, latch_, Clock::now() + duration, faults_.stuck_busy};
    busy_seconds_total_ += seconds;
}

void SpiFlash::write_status() {
    status_nv_ = static_cast<uint8_t>(operation_->latch[0] & kStatusWritable);
    status_ = status_nv_;
}

void SpiFlash::complete() {
    const Operation& operation = *operation_;
    if (operation.status_write) write_status();
    const size_t end = std::min(operation.begin + operation.length, memory_.size());
    if (operation.program) {
        for (size_t address = operation.begin; address < end; ++address) {
            uint8_t data = operation.latch[address - operation.begin];
            if (faults_.weak_bit && address == (*faults_.weak_bit & address_mask())) data |= 0x01;
            memory_[address] &= data;  // programming only moves bits from 1 to 0
        }
    } else if (operation.begin < end) {
        std::fill(memory_.begin() + static_cast<std::ptrdiff_t>(operation.begin),
                  memory_.begin() + static_cast<std::ptrdiff_t>(end), kErased);
    }
    if (operation.begin < end) mark_dirty(operation.begin, end - operation.begin);
    operation_.reset();
    wel_ = false;
}

bool SpiFlash::busy() {
    if (operation_ && timing_ == Timing::datasheet && !operation_->held && Clock::now() >= operation_->done_at) {
        complete();
    }
    return operation_.has_value();
}

void SpiFlash::power_cycle() {
    if (operation_) complete();
    wel_ = false;
    selected_ = false;
    volatile_write_enabled_ = false;
    status_ = status_nv_;
    // The lock-down lasts until the power goes; the locked state it came with stays set.
}

void SpiFlash::set_power_up_status(uint8_t status1, bool locked) {
    status_nv_ = static_cast<uint8_t>(status1 & kStatusWritable);
    status_ = status_nv_;
    status_locked_ = locked;
}

void SpiFlash::set_jedec(uint32_t jedec) {
    jedec_ = jedec & 0xFFFFFF;
    memory_.resize(capacity_for(jedec_), kErased);
    dirty_end_ = std::min(dirty_end_, memory_.size());
    dirty_begin_ = std::min(dirty_begin_, dirty_end_);
}

void SpiFlash::set_faults(const Faults& faults) {
    faults_ = faults;
    if (operation_ && operation_->held && !faults_.stuck_busy) complete();
}

bool SpiFlash::take_dirty() {
    const bool was = dirty();
    dirty_begin_ = dirty_end_ = 0;
    return was;
}

void SpiFlash::mark_dirty(size_t begin, size_t length) {
    const size_t end = begin + length;
    const bool was = dirty();
    dirty_begin_ = was ? std::min(dirty_begin_, begin) : begin;
    dirty_end_ = was ? std::max(dirty_end_, end) : end;
}

}  // namespace flashmodel
