// A behavioural model of a W25Q80-class SPI NOR flash, driven one byte at a time, the way
// the chip sees the bus: chip select falls, bytes are exchanged, chip select rises.
// Shared by every adapter library that needs a flash behind it.
#pragma once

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

class SpiFlash {
public:
    // jedec: the 24-bit id answered to 9F; its low byte is the capacity code (0x14: 1 MiB).
    explicit SpiFlash(uint32_t jedec = 0xEF4014);

    void select();                   // chip select falls: a new command begins
    uint8_t exchange(uint8_t mosi);  // one byte out of the host, one byte back
    void deselect();                 // chip select rises: a program or erase starts now

    // Cuts the power: WEL clears, an operation in progress completes.
    void power_cycle();

    void set_jedec(uint32_t jedec);  // resizes the array when the capacity code changes
    void set_timing(Timing timing) { timing_ = timing; }
    void set_faults(const Faults& faults);

    std::vector<uint8_t>& memory() { return memory_; }
    const std::vector<uint8_t>& memory() const { return memory_; }
    static size_t capacity_for(uint32_t jedec);

    bool busy();
    bool write_enabled() const { return wel_; }
    // Set when a program or erase changed the array; the owner writes it through and clears it.
    bool take_dirty();
    // Total time the flash has spent (or would have spent, with timing none) busy, in seconds.
    double busy_seconds() const { return busy_seconds_total_; }

private:
    uint32_t jedec_;
    Timing timing_ = Timing::none;
    Faults faults_;
    std::vector<uint8_t> memory_;
    bool wel_ = false;
    bool dirty_ = false;
    double busy_seconds_total_ = 0;
};

}  // namespace flashmodel
