// sim.conf: the optional key=value file in the state folder that sets up a software adapter (its
// keys: "sim.conf" in docs/development.md), and the watch that notices when it changes. Every
// key of every adapter is parsed here; each adapter acts on those that mean something to it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "SpiFlash.h"

namespace simstate {

// Where a USB chip model sits on the bus: the bus number and the hub ports down to it, as a host
// names a socket ("1-1.4": bus 1, port 1 of the root hub, port 4 of the hub there).
struct UsbPort {
    int bus = 1;
    std::vector<int> ports;
    bool operator==(const UsbPort&) const = default;
};

// Which chip a USB model is: the one of the library it is linked into, unless usb_chip names one.
enum class UsbChip { own, ch341a, ch347 };

// StreamSPI4 calls `first` to `last` of an adapter, counted from 1 since sim.conf was last read.
struct CallSpan {
    uint64_t first = 0;
    uint64_t last = 0;
    bool operator==(const CallSpan&) const = default;
};

// What the serprog board model does to the commands that follow once serprog_fault_after SPI
// operations have gone through: answer NAK, leave out an answer's last byte, or answer nothing.
enum class SerprogFault { none, nak, short_answer, silent };

// Every key at its default, as when sim.conf is missing or silent about it.
struct SimConf {
    // adapters=N: indexes 0 to N-1 exist; a key of one of them alone is written "k:key=value".
    unsigned adapters = 1;
    bool adapter = true;
    bool flash = true;
    uint32_t jedec = 0xEF4014;
    flashmodel::Timing timing = flashmodel::Timing::none;
    std::chrono::microseconds usb_latency{0};
    std::optional<uint64_t> unplug_after;
    // loose=N-M, the simulated adapter's: the clip loose for those calls, which reach no flash.
    std::optional<CallSpan> loose;
    flashmodel::Faults faults;  // stuck_busy, weak_bit, swap_read
    bool trace = false;
    // protect=HEX, status2=HEX: status registers 1 and 2 of a flash put on the clip, its
    // protection and locks set; wp=0: its /WP pin pulled low.
    std::optional<uint8_t> protect;
    std::optional<uint8_t> status2;
    bool wp = true;
    // clip_mhz=N: the clip carries the SPI bus up to N MHz; above it bits go wrong both ways.
    std::optional<double> clip_mhz;
    // The USB chip models only.
    bool usb_frames = false;      // usb_timing=frames: the bus's frames and the chip's SPI clock take their time
    bool access = true;           // the device node lets this user open the adapter
    bool serial_mode = false;     // a CH341A strapped as a serial converter
    bool ch347f = false;          // ch347=F: the CH347F instead of the CH347T
    UsbChip usb_chip = UsbChip::own;
    std::optional<UsbPort> usb_port;  // unset: bus 1, port k+1 for index k
    // The serprog board model only.
    std::string serprog_name = "pico-serprog";     // its answer to Q_PGMNAME
    bool serprog_spi = true;                       // serprog_spi=0: a board without O_SPIOP and SPI bus
    std::optional<uint32_t> serprog_max_write;     // Q_WRNMAXLEN, listed only when set
    std::optional<uint32_t> serprog_max_read;      // Q_RDNMAXLEN, likewise
    SerprogFault serprog_fault = SerprogFault::none;
    uint64_t serprog_fault_after = 0;
    uint32_t serprog_link_bps = 0;                 // bytes a second both ways together; 0: no limit
    uint32_t serprog_noise = 0;                    // bytes of noise after a reset at each open
};

// Whether sim.conf alone has the adapter plugged in (adapter=1 and unplug_after not at 0), for an
// adapter whose state no call has loaded yet.
inline bool plugged_in(const SimConf& conf) { return conf.adapter && conf.unplug_after != 0; }

// The keys as adapter `index` sees them: every "key=value" line, then every "index:key=value"
// line over them, whatever their order. '#' starts a comment; a line that is not a known key with
// a valid value (for whichever index) is skipped, and reported on stderr by the parse for index 0;
// of a key given twice the last one counts. `adapters` (1 to 16) is a key of the whole folder and
// takes no prefix.
SimConf parse_conf(std::string_view text, unsigned index);

class ConfWatcher {
public:
    ConfWatcher(std::filesystem::path path, unsigned index) : path_(std::move(path)), index_(index) {}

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
    unsigned index_;
    std::optional<Stamp> last_;
};

}  // namespace simstate
