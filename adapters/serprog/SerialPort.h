// A serial port held by this process alone, moved in raw bytes with a deadline on every wait,
// and the ports a machine has. Linux: a tty device (/dev/ttyACM0); Windows: a COM port.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace serprog {

using Clock = std::chrono::steady_clock;

// The board, or the link to it, does not answer as it must: the port is no use until it is
// opened and synchronised again.
class LinkError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class SerialPort {
public:
    // The port, or why it did not open.
    struct Opened {
        std::unique_ptr<SerialPort> port;
        bool held = false;   // another program holds it
        std::string reason;  // in words, the port named
    };
    // Opens `path` for this process alone, raw, 8 data bits, no parity, one stop bit, no flow
    // control, at `baud` (which a USB CDC board ignores).
    static Opened open(const std::string& path, long baud);
    ~SerialPort();
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    struct Moved {
        size_t written = 0;
        size_t read = 0;
    };
    // One step of an exchange: writes what the port takes of `out` and reads what has come into
    // `in`, waiting until at least one byte moved either way or `until` passed (nothing moved).
    // Throws LinkError when the port is gone.
    Moved step(std::span<const uint8_t> out, std::span<uint8_t> in, Clock::time_point until);
    // Drops what came in and was not read yet.
    void discard_input();

private:
    struct Native;
    SerialPort(std::string name, std::unique_ptr<Native> native);
    // "the port is gone": the board was pulled out, or its port closed under it.
    [[noreturn]] void gone(const std::string& why) const;

    std::string name_;
    std::unique_ptr<Native> native_;
};

// Whether the library can set `baud` on this system's ports.
bool usable_baud(long baud);

// The ports to look at for boards, in the order their indexes follow: NIMBREL_SERIAL_PORTS when
// set (paths separated by ':', on Windows ';'), else the system's: on Linux /dev/ttyACM* and
// /dev/ttyUSB*, on Windows the COM ports of HKLM\HARDWARE\DEVICEMAP\SERIALCOMM. Ordered by name,
// numbers by value (ttyACM2 before ttyACM10).
std::vector<std::string> serial_ports();

// The name a port goes by whatever path led to it, for the lock and the description: on Linux the
// device's path with every link resolved; on Windows "COM5" in capitals.
std::string canonical_port(const std::string& path);

// What tells one appearance of a port from the next (a board unplugged and plugged in again): on
// Linux the device number and the time its node was made, nothing when the port is not there; on
// Windows nothing tells them apart, and every port counts as there.
struct Appearance {
    uint64_t device = 0;
    int64_t made_ns = 0;
    bool operator==(const Appearance&) const = default;
};
std::optional<Appearance> appearance_of(const std::string& canonical);

}  // namespace serprog
