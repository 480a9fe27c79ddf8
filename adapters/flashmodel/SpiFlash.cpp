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
constexpr uint8_t kWriteStatus2 = 0x31;  // W25Q80DL only
constexpr uint8_t kVolatileStatusWriteEnable = 0x50;

// MISO is pulled up: whenever the flash does not drive it the host reads all ones.
constexpr uint8_t kNotDriving = 0xFF;
constexpr uint8_t kErased = 0xFF;

// Status register 1: BUSY and WEL say what the chip is doing; BP0-BP2 (bits 2-4), TB (5),
// SEC (6) and SRP0 (7) are what a status write sets.
constexpr uint8_t kStatusBusy = 0x01;
constexpr uint8_t kStatusWel = 0x02;
constexpr uint8_t kStatus1Writable = 0xFC;
constexpr uint8_t kStatusTopBottom = 0x20;
constexpr uint8_t kStatusSector = 0x40;
constexpr uint8_t kStatusSrp0 = 0x80;
// Status register 2: SRP1 (bit 0), QE (1), the security registers' one-time locks LB1-LB3
// (3-5) and CMP (6) are written; bit 2 is reserved and SUS (7), set only while an erase or
// program is suspended, which the model does not do, is read only.
constexpr uint8_t kStatus2Srp1 = 0x01;
constexpr uint8_t kStatus2Quad = 0x02;
constexpr uint8_t kStatus2LockBits = 0x38;
constexpr uint8_t kStatus2Complement = 0x40;
constexpr uint8_t kStatus2Writable = 0x7B;
// A status write ends after its eighth data bit (01 with status register 1 alone, 31) or its
// sixteenth (01 with both); chip select rising anywhere else drops it.
constexpr size_t kStatusWriteShort = 2;
constexpr size_t kStatusWriteLong = 3;

// Opcode, three address bytes.
constexpr size_t kAddressedFrame = 4;
// Fast read clocks one dummy byte between the address and the data.
constexpr size_t kFastReadDataStart = 5;
// Read Data (03) has no dummy byte to fetch its first bits in: the datasheet gives it 50 MHz (fR),
// fast read the part's full clock.
constexpr double kReadDataMaxHz = 50e6;

constexpr size_t kSector = 4 * 1024;
constexpr size_t kBlock32 = 32 * 1024;
constexpr size_t kBlock64 = 64 * 1024;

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

void SpiFlash::set_clock_hz(double hz) {
    clock_hz_ = hz;
    if (hz > 0) byte_time_ = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(8 / hz));
}

void SpiFlash::select() {
    selected_ = true;
    ignored_ = false;
    position_ = 0;
    address_ = 0;
    latch_.fill(kErased);
    late_bit_ = 1;  // MISO, pulled up, until the flash drives it
}

uint8_t SpiFlash::exchange(uint8_t mosi) {
    if (!selected_) return kNotDriving;
    if (bus_time_counts_ && clock_hz_ > 0) bus_time_ += byte_time_;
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
        return status_.status2;
    case kWriteStatus:
    case kWriteStatus2:
        if (position < kStatusWriteLong) latch_[position - 1] = mosi;
        return kNotDriving;
    case kRead:
        return position >= kAddressedFrame ? read_data(address_ + position - kAddressedFrame) : kNotDriving;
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
    return static_cast<uint8_t>(status_.status1 | (operation_ ? kStatusBusy : 0) | (wel_ ? kStatusWel : 0));
}

Range SpiFlash::protected_range() const {
    const size_t capacity = memory_.size();
    const unsigned bp = (status_.status1 >> 2) & 0x07;
    const bool bottom = (status_.status1 & kStatusTopBottom) != 0;
    const bool sectors = (status_.status1 & kStatusSector) != 0;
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
    if ((status_.status2 & kStatus2Complement) == 0) return {bottom ? 0 : capacity - length, length};
    // CMP protects the rest of the array instead: nothing becomes all, the top's span the bottom's rest.
    return {bottom ? length : 0, capacity - length};
}

bool SpiFlash::writable(size_t begin, size_t length) const {
    const Range guarded = protected_range();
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

// Above fR the output comes a clock late: the host samples each bit where the one before it
// should be, so the data reach it shifted by one bit, the first one read as MISO's pull-up.
uint8_t SpiFlash::read_data(size_t address) {
    const uint8_t data = read_byte(address);
    if (clock_hz_ <= kReadDataMaxHz) return data;
    const auto sampled = static_cast<uint8_t>(late_bit_ << 7 | data >> 1);
    late_bit_ = data & 1;
    return sampled;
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
    case kWriteStatus2:
        return write_status(volatile_write);
    case kReadStatus1:
        // Without timing, the first status read that has seen BUSY lets the operation finish.
        if (timing_ == Timing::none && position_ > 1 && operation_ && !operation_->held) complete();
        return;
    case kPageProgram:
        if (wel_ && position_ > kAddressedFrame) {
            guarded_start((address_ & address_mask()) & ~(kPageSize - 1), kPageSize, true,
                          faults_.program_us ? *faults_.program_us * 1e-6 : kPageProgramSeconds);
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
    operation_ = Operation{begin, length, program, latch_, Clock::now() + bus_time_ + duration, faults_.stuck_busy, std::nullopt};
    busy_seconds_total_ += seconds;
}

std::optional<StatusRegisters> SpiFlash::requested_status(StatusRegisters now) const {
    StatusRegisters asked = now;
    if (opcode_ == kWriteStatus2) {
        if (chip_ != Chip::w25q80dl || position_ != kStatusWriteShort) return std::nullopt;
        asked.status2 = latch_[0];
    } else if (position_ == kStatusWriteShort) {
        // The 25X series' one-byte form: status register 2's writable bits go to 0, QE and CMP too.
        asked = {latch_[0], 0x00};
    } else if (position_ == kStatusWriteLong) {
        asked = {latch_[0], latch_[1]};
    } else {
        return std::nullopt;
    }
    // LB1-LB3 are one-time fuses: once set, no write clears them.
    return StatusRegisters{static_cast<uint8_t>(asked.status1 & kStatus1Writable),
                           static_cast<uint8_t>((asked.status2 & kStatus2Writable) | (now.status2 & kStatus2LockBits))};
}

bool SpiFlash::status_writable() const {
    // SRP1:SRP0 10 is the power-supply lock-down, 11 the one-time lock: no write until the power
    // goes, or ever.
    if ((status_.status2 & kStatus2Srp1) != 0) return false;
    // 01 is the hardware protection: no write while /WP is low, unless QE has made the pin IO2.
    const bool hardware = (status_.status1 & kStatusSrp0) != 0 && (status_.status2 & kStatus2Quad) == 0;
    return !hardware || wp_high_;
}

void SpiFlash::write_status(bool volatile_write) {
    if (!status_writable()) return;
    if (volatile_write) {
        // Takes effect at once, without BUSY, and is lost when the power goes.
        if (const auto asked = requested_status(status_)) status_ = *asked;
    } else if (wel_) {
        // Computed now: while it is busy nothing else reaches the registers.
        const auto now = requested_status(status_);
        const auto kept = requested_status(status_nv_);
        if (now && kept) {
            start(0, 0, false, kStatusWriteSeconds);
            operation_->status_write = StatusWrite{*now, *kept};
        }
    }
}

void SpiFlash::complete() {
    const Operation& operation = *operation_;
    if (operation.status_write) {
        status_ = operation.status_write->now;
        status_nv_ = operation.status_write->kept;
    }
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
    if (operation_ && timing_ == Timing::datasheet && !operation_->held && Clock::now() + bus_time_ >= operation_->done_at) {
        complete();
    }
    return operation_.has_value();
}

void SpiFlash::power_cycle() {
    if (operation_) complete();
    wel_ = false;
    selected_ = false;
    volatile_write_enabled_ = false;
    status_nv_ = after_power_cycle(status_nv_);
    status_ = status_nv_;
}

StatusRegisters after_power_cycle(StatusRegisters kept) {
    // The power-supply lock-down ends here: the chip powers up with both bits clear.
    if ((kept.status2 & kStatus2Srp1) != 0 && (kept.status1 & kStatusSrp0) == 0)
        kept.status2 &= static_cast<uint8_t>(~kStatus2Srp1);
    return kept;
}

void SpiFlash::set_power_up_status(StatusRegisters registers) {
    status_nv_ = {static_cast<uint8_t>(registers.status1 & kStatus1Writable),
                  static_cast<uint8_t>(registers.status2 & kStatus2Writable)};
    status_ = status_nv_;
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
