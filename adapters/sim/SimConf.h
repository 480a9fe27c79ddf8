// sim.conf: the optional key=value file in the state folder that sets up the simulated
// adapter (its keys: the README's "sim.conf" section), and the watch that notices when it changes.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "SpiFlash.h"

namespace ch341sim {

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

}  // namespace ch341sim
