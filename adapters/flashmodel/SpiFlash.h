// A behavioural model of a W25Q80-class SPI NOR flash, driven one byte at a time, the way
// the chip sees the bus: chip select falls, bytes are exchanged, chip select rises.
// Shared by every adapter library that needs a flash behind it.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace flashmodel {

enum class Timing { none, datasheet };

struct Faults {
    bool stuck_busy = false;                 // BUSY never clears after the next program or erase
    std::optional<uint32_t> weak_bit;        // programming this byte never clears its bit 0
    std::optional<uint32_t> swap_read;       // reads return this byte and the next one swapped
};

// A span of the array, in bytes.
struct Range {
    size_t offset = 0;
    size_t length = 0;
};

class SpiFlash {
public:
    // jedec: the 24-bit id answered to 9F; its low byte is the capacity code (0x14: 1 MiB).
    explicit SpiFlash(uint32_t jedec = 0xEF4014);

    void select();                   // chip select falls: a new command begins
    uint8_t exchange(uint8_t mosi);  // one byte out of the host, one byte back
    void deselect();                 // chip select rises: a program or erase starts now

    // Cuts the power: WEL clears, an operation in progress completes, status register 1 goes
    // back to what its non-volatile bits hold.
    void power_cycle();

    // Status register 1 as the flash powers up with it (its non-volatile bits: BP0-BP2, TB, SEC,
    // SRP0), and whether the status registers are locked down (SRP1 of status register 2: every
    // status write is refused until the power goes).
    void set_power_up_status(uint8_t status1, bool locked);
    // The non-volatile bits of status register 1 now; a status write with 06 before it changes them.
    uint8_t stored_status() const { return status_nv_; }
    // The span that the block-protect bits of status register 1 keep from programs and erases, for
    // this array's size; empty when none.
    static Range protected_range(uint8_t status1, size_t capacity);

    void set_jedec(uint32_t jedec);  // resizes the array when the capacity code changes
    void set_timing(Timing timing) { timing_ = timing; }
    void set_faults(const Faults& faults);

    std::vector<uint8_t>& memory() { return memory_; }
    const std::vector<uint8_t>& memory() const { return memory_; }
    static size_t capacity_for(uint32_t jedec);

    // Completes an operation whose time is up, then tells whether one is still in progress.
    bool busy();
    bool write_enabled() const { return wel_; }
    // Whether programs or erases have touched the array since the last call, which empties the
    // touched span: the owner reads dirty_range() first, then takes it and writes it through.
    bool take_dirty();
    // The span that programs and erases have touched since the last take_dirty.
    Range dirty_range() const { return {dirty_begin_, dirty_end_ - dirty_begin_}; }
    // Total time the flash has spent (or would have spent, with timing none) busy, in seconds.
    double busy_seconds() const { return busy_seconds_total_; }

private:
    using Clock = std::chrono::steady_clock;
    static constexpr size_t kPageSize = 256;

    // A program or erase that chip select rise has started and that has not completed yet.
    struct Operation {
        size_t begin = 0;
        size_t length = 0;
        bool program = false;
        std::array<uint8_t, kPageSize> latch{};  // program data, 0xFF where nothing was sent
        Clock::time_point done_at;
        bool held = false;                    // stuck_busy was set when it started
        bool status_write = false;            // writes status register 1 from the latch's first byte
    };

    uint8_t status1() const;
    uint8_t answer(size_t position, uint8_t mosi);
    uint8_t read_byte(size_t address) const;
    size_t address_mask() const { return memory_.size() - 1; }
    void execute_at_deselect();
    // program: the latch goes into the span, else the span is erased.
    void start(size_t begin, size_t length, bool program, double seconds);
    void write_status();
    // Whether a program or erase of the span may go ahead: it touches no protected byte.
    bool writable(size_t begin, size_t length) const;
    void complete();
    void mark_dirty(size_t begin, size_t length);
    bool dirty() const { return dirty_end_ > dirty_begin_; }

    uint32_t jedec_;
    Timing timing_ = Timing::none;
    Faults faults_;
    std::vector<uint8_t> memory_;
    bool wel_ = false;
    // Status register 1's protection bits (2 to 7): as the chip uses them now, and as they are kept
    // over a power cycle. A volatile write (after 50) changes only the first.
    uint8_t status_ = 0;
    uint8_t status_nv_ = 0;
    bool volatile_write_enabled_ = false;  // 50 came: the next status write is volatile
    bool status_locked_ = false;           // SRP1: status writes are refused until power-down
    std::optional<Operation> operation_;

    // The frame in progress between select and deselect.
    bool selected_ = false;
    bool ignored_ = false;           // arrived while busy and is no status read
    uint8_t opcode_ = 0;
    size_t position_ = 0;            // bytes clocked so far in this frame
    uint32_t address_ = 0;           // collected from bytes 1 to 3, high byte first
    std::array<uint8_t, kPageSize> latch_{};

    // The touched span; empty when nothing changed since the last take_dirty.
    size_t dirty_begin_ = 0;
    size_t dirty_end_ = 0;
    double busy_seconds_total_ = 0;
};

}  // namespace flashmodel
