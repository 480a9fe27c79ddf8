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

// Typical times from the W25Q80 datasheet (tPP, tSE, tBE1, tBE2, tCE, tW), in seconds: what a
// program, an erase and a status write take with datasheet timing.
inline constexpr double kPageProgramSeconds = 0.0008;
inline constexpr double kSectorEraseSeconds = 0.045;
inline constexpr double kBlock32EraseSeconds = 0.120;
inline constexpr double kBlock64EraseSeconds = 0.150;
inline constexpr double kChipEraseSeconds = 2.0;
inline constexpr double kStatusWriteSeconds = 0.010;

// The two chips the model stands for differ in one command: the W25Q80DL also writes status
// register 2 alone (31); the W25Q80DV writes it only as the second data byte of 01.
enum class Chip { w25q80dv, w25q80dl };

// Status register 1 (05) and status register 2 (35) as a status write leaves them: BUSY, WEL
// and SUS, which say what the chip is doing, are never part of it.
struct StatusRegisters {
    uint8_t status1 = 0;
    uint8_t status2 = 0;
    bool operator==(const StatusRegisters&) const = default;
};

// What the non-volatile status registers hold after the flash lost power and came back: a
// power-supply lock-down (SRP1:SRP0 10) is over, all else stays.
StatusRegisters after_power_cycle(StatusRegisters kept);

struct Faults {
    bool stuck_busy = false;                 // BUSY never clears after the next program or erase
    std::optional<uint32_t> weak_bit;        // programming this byte never clears its bit 0
    std::optional<uint32_t> swap_read;       // reads return this byte and the next one swapped
    // With datasheet timing, a page program takes this many microseconds instead of the typical
    // 800: a part at the slow end of its datasheet (the W25Q80's maximum is 3000).
    std::optional<uint32_t> program_us;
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

    // Cuts the power: WEL clears, an operation in progress completes, the status registers go
    // back to what their non-volatile bits hold, and a power-supply lock-down ends.
    void power_cycle();

    // The status registers as the chip holds them now, and as they stay over a power cycle: a
    // flash put on the clip in that state, a lock-down included.
    void set_power_up_status(StatusRegisters registers);
    // Their non-volatile bits now; a status write after 06 changes them, one after 50 does not.
    StatusRegisters stored_status() const { return status_nv_; }
    void set_chip(Chip chip) { chip_ = chip; }
    // The level of the /WP pin, which the adapters' boards hold high.
    void set_write_protect_pin(bool high) { wp_high_ = high; }

    void set_jedec(uint32_t jedec);  // resizes the array when the capacity code changes
    void set_timing(Timing timing) { timing_ = timing; }
    // The SPI clock the host drives, in Hz (0: unknown, taken as slow enough for every command).
    void set_clock_hz(double hz);
    double clock_hz() const { return clock_hz_; }
    // Whether each byte exchanged takes its 8 clocks of the flash's time although the host spends
    // none of its own on it: an adapter that moves its bytes at once but stands for one whose bus
    // runs at the clock set, so that an operation's datasheet time passes while status bytes are
    // clocked, as on the real bus.
    void set_bus_time(bool counts) { bus_time_counts_ = counts; }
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

    // What a status write leaves in the registers the chip uses and in those it keeps: they
    // differ when a volatile write came before it.
    struct StatusWrite {
        StatusRegisters now;
        StatusRegisters kept;
    };
    // A program or erase that chip select rise has started and that has not completed yet.
    struct Operation {
        size_t begin = 0;
        size_t length = 0;
        bool program = false;
        std::array<uint8_t, kPageSize> latch{};  // program data, 0xFF where nothing was sent
        Clock::time_point done_at;
        bool held = false;                    // stuck_busy was set when it started
        std::optional<StatusWrite> status_write;
    };

    uint8_t status1() const;
    uint8_t answer(size_t position, uint8_t mosi);
    uint8_t read_byte(size_t address) const;
    // A byte of read data (03) as the host samples it at the clock of the moment.
    uint8_t read_data(size_t address);
    size_t address_mask() const { return memory_.size() - 1; }
    void execute_at_deselect();
    // program: the latch goes into the span, else the span is erased.
    void start(size_t begin, size_t length, bool program, double seconds);
    // A status write frame (01, 31) at chip select rise: refused while the registers are locked,
    // volatile after 50, else a write of tW after 06.
    void write_status(bool volatile_write);
    // The registers the frame asks for, starting from `now`; nothing for a frame the part
    // does not take.
    std::optional<StatusRegisters> requested_status(StatusRegisters now) const;
    // SRP1, SRP0 and the /WP pin let a status write through.
    bool status_writable() const;
    // The span that BP0-BP2, TB, SEC and CMP keep from programs and erases; empty when none.
    Range protected_range() const;
    // Whether a program or erase of the span may go ahead: it touches no protected byte.
    bool writable(size_t begin, size_t length) const;
    void complete();
    void mark_dirty(size_t begin, size_t length);
    bool dirty() const { return dirty_end_ > dirty_begin_; }

    uint32_t jedec_;
    Timing timing_ = Timing::none;
    double clock_hz_ = 0;
    Clock::duration byte_time_{};  // a byte's 8 clocks at clock_hz_, when it is known
    bool bus_time_counts_ = false;
    std::chrono::steady_clock::duration bus_time_{};  // what the bytes exchanged so far took
    Faults faults_;
    std::vector<uint8_t> memory_;
    Chip chip_ = Chip::w25q80dv;
    bool wp_high_ = true;
    bool wel_ = false;
    // The status registers as the chip uses them now, and as they are kept over a power cycle.
    // A volatile write (after 50) changes only the first.
    StatusRegisters status_;
    StatusRegisters status_nv_;
    bool volatile_write_enabled_ = false;  // 50 came: the next status write is volatile
    std::optional<Operation> operation_;

    // The frame in progress between select and deselect.
    bool selected_ = false;
    bool ignored_ = false;           // arrived while busy and is no status read
    uint8_t opcode_ = 0;
    size_t position_ = 0;            // bytes clocked so far in this frame
    uint32_t address_ = 0;           // collected from bytes 1 to 3, high byte first
    std::array<uint8_t, kPageSize> latch_{};
    uint8_t late_bit_ = 1;           // read data's bit still on its way to MISO (read above fR)

    // The touched span; empty when nothing changed since the last take_dirty.
    size_t dirty_begin_ = 0;
    size_t dirty_end_ = 0;
    double busy_seconds_total_ = 0;
};

}  // namespace flashmodel
