// sim.conf: the optional key=value file in the state folder that sets up a software adapter (its
// keys: "sim.conf" in docs/development.md), and the watch that notices when it changes. Every
// key of every adapter is parsed here; each adapter acts on those that mean something to it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "SpiFlash.h"

namespace simstate {

// Every key at its default, as when sim.conf is missing or silent about it.
struct SimConf {
    bool adapter = true;
    bool flash = true;
    uint32_t jedec = 0xEF4014;
    flashmodel::Timing timing = flashmodel::Timing::none;
    std::chrono::microseconds usb_latency{0};
    std::optional<uint64_t> unplug_after;
    flashmodel::Faults faults;  // stuck_busy, weak_bit, swap_read
    bool trace = false;
    // protect=HEX: status register 1 of a flash put on the clip with these protection bits set;
    // status_locked=1: its status registers locked down (SRP1) until the power goes.
    std::optional<uint8_t> protect;
    bool status_locked = false;
    // The USB chip models only.
    bool usb_frames = false;      // usb_timing=frames: the bus's frames and the chip's SPI clock take their time
    bool access = true;           // the device node lets this user open the adapter
    bool serial_mode = false;     // a CH341A strapped as a serial converter
    bool ch347f = false;          // ch347=F: the CH347F instead of the CH347T
};

// '#' starts a comment; a line that is not a known key with a valid value is reported on
// stderr and skipped; of a key given twice the last one counts.
SimConf parse_conf(std::string_view text);

class ConfWatcher {
public:
    explicit ConfWatcher(std::filesystem::path path) : path_(std::move(path)) {}

    // The configuration as the file now stands, when it appeared, vanished or changed its
    // modification time or size since the last poll (the first poll always reads it).
    std::optional<SimConf> poll();

private:
    struct Stamp {
        bool exists = false;
        std::filesystem::file_time_type modified{};  // to the nanosecond where the file system keeps it
        std::uintmax_t size = 0;
        bool operator==(const Stamp&) const = default;
    };

    std::filesystem::path path_;
    std::optional<Stamp> last_;
};

}  // namespace simstate
