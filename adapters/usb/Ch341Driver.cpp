// The CH341A driver: the chip in its SPI mode, pin set-up, the stream configuration, version
// query and SPI transactions, each as a train of 32-byte command packets on the bulk endpoints.
#include <algorithm>
#include <array>

#include "AdapterDriver.h"
#include "BitOrder.h"
#include "BulkEngine.h"

namespace ch341usb {

namespace {

// The CH341A in its SPI/I2C/parallel mode, and the same chip strapped as a serial converter.
constexpr uint16_t kVendor = 0x1A86;
constexpr uint16_t kProductSpi = 0x5512;
constexpr uint16_t kProductSerial = 0x5523;
constexpr int kInterface = 0;

// Full speed: 32-byte packets on both bulk endpoints. An OUT transfer carries up to 32 of them;
// two keep the pipe full while one completes, and 32 IN transfers in flight cover a whole OUT
// transfer's answers, so the chip never waits on the host.
constexpr size_t kPacketSize = 32;
constexpr PipeShape kPipe{0x02, 0x82, kPacketSize, 32 * kPacketSize, 2, kPacketSize, 32};

// Command packets. SPI: 0xA8 then up to 31 bytes, answered by one IN packet of as many bytes.
constexpr uint8_t kCmdSpiStream = 0xA8;
constexpr size_t kSpiBytesPerPacket = kPacketSize - 1;
// Pin stream: 0x80|levels of D0-D5, 0x40|directions of D0-D5 (1 = output), 0x20 ends it.
constexpr uint8_t kCmdPinStream = 0xAB;
constexpr uint8_t kPinLevels = 0x80;
constexpr uint8_t kPinDirections = 0x40;
constexpr uint8_t kPinEnd = 0x20;
// Stream configuration: 0x60|mode bits 0-2, 0x00 ends it.
constexpr uint8_t kCmdStreamConfig = 0xAA;
constexpr uint8_t kStreamSet = 0x60;
constexpr uint8_t kStreamEnd = 0x00;
constexpr uint8_t kRequestVersion = 0x5F;

// Pins: D0-D2 chip selects (active low), D3 clock, D5 data out, D7 data in (always an input).
// Idle: every chip select high, clock and data out low.
constexpr uint8_t kChipSelects = 0x07;
constexpr uint8_t kPinsIdle = kChipSelects;
constexpr uint8_t kPinsDrivenD0ToD5 = 0x3F;


struct Command {
    std::array<uint8_t, 4> bytes{};
    size_t length = 0;
};

Command pin_levels(uint8_t levels) { return {{kCmdPinStream, static_cast<uint8_t>(kPinLevels | levels), kPinEnd}, 3}; }

Command stream_config(uint32_t mode) {
    return {{kCmdStreamConfig, static_cast<uint8_t>(kStreamSet | (mode & 7)), kStreamEnd}, 3};
}

// One operation: an optional command before the SPI bytes, the SPI bytes in packets of 31, an
// optional command after; the answers go back into the caller's buffer in place. A command
// that is not the last packet is padded to a full packet, because only the last packet of a
// bulk transfer may be short; a short SPI packet therefore ends its transfer, and what follows
// goes in the next one.
class PacketPlan : public TransferPlan {
public:
    PacketPlan(Command before, uint8_t* buffer, size_t length, bool reverse, Command after)
        : before_(before),
          after_(after),
          buffer_(buffer),
          length_(length),
          reverse_(reverse),
          spi_packets_((length + kSpiBytesPerPacket - 1) / kSpiBytesPerPacket) {}

    size_t units() const override { return (before_.length ? 1 : 0) + spi_packets_ + (after_.length ? 1 : 0); }
    size_t answers() const override { return spi_packets_; }

    // The answer to SPI packet `spi_packet`. Its bytes of the buffer were copied into the OUT
    // packet before it went out, and an answer only follows its own packet.
    bool take_answer(size_t spi_packet, const uint8_t* answer, size_t length) const override {
        if (length != spi_bytes_in(spi_packet)) return false;
        copy_bytes(answer, length, buffer_ + spi_packet * kSpiBytesPerPacket, reverse_);
        return true;
    }

    size_t write_unit(size_t k, uint8_t* out) const override {
        const bool last = k + 1 == units();
        if (before_.length && k == 0) return command(before_, last, out);
        const size_t spi = k - (before_.length ? 1 : 0);
        if (spi < spi_packets_) {
            const size_t n = spi_bytes_in(spi);
            out[0] = kCmdSpiStream;
            copy_bytes(buffer_ + spi * kSpiBytesPerPacket, n, out + 1, reverse_);
            return n + 1;
        }
        return command(after_, last, out);
    }

private:
    size_t spi_bytes_in(size_t spi_packet) const {
        return std::min(kSpiBytesPerPacket, length_ - spi_packet * kSpiBytesPerPacket);
    }

    static size_t command(const Command& c, bool last, uint8_t* out) {
        std::fill(out, out + kPacketSize, uint8_t{0});
        std::copy(c.bytes.begin(), c.bytes.begin() + static_cast<std::ptrdiff_t>(c.length), out);
        return last ? c.length : kPacketSize;
    }

    Command before_;
    Command after_;
    uint8_t* buffer_;
    size_t length_;
    bool reverse_;
    size_t spi_packets_;
};


// Chip selects high, clock low, D0-D5 outputs, then the stream configuration for `mode`.
bool start(Session& s, uint32_t mode) {
    s.mode = mode;
    const Command pins{{kCmdPinStream, kPinLevels | kPinsIdle, kPinDirections | kPinsDrivenD0ToD5, kPinEnd}, 4};
    return s.engine.run(PacketPlan(pins, nullptr, 0, false, stream_config(mode)));
}

uint32_t version(Session& s) {
    std::array<uint8_t, 2> answer{};
    const int n = s.engine.device().control_in(kRequestVendorIn, kRequestVersion, answer.data(),
                                               static_cast<uint16_t>(answer.size()));
    if (n <= 0) return 0;
    const uint32_t version = answer[0] | (n > 1 ? uint32_t{answer[1]} << 8 : 0u);
    // A chip that answers is there, whatever its version bytes say; 0 means gone to the caller.
    return std::max<uint32_t>(version, 1);
}

// The stream configuration goes out only when the I/O width (bit 2) changes; bit 7 is applied
// on the host and bits 0-1 only matter to I2C.
bool set_stream(Session& s, uint32_t mode) {
    const bool width_changed = ((mode ^ s.mode) & kModeDualIo) != 0;
    s.mode = mode;
    if (!width_changed) return true;
    return s.engine.run(PacketPlan(stream_config(mode), nullptr, 0, false, Command{}));
}

// D0, D1 or D2 (bits 0-1 of `chip_select`) held low for the whole call.
bool stream_spi4(Session& s, uint32_t chip_select, uint32_t length, uint8_t* buffer) {
    if (length == 0) return true;
    Command select{};
    Command release{};
    if (chip_select & kChipSelectDriven) {
        const uint32_t pin = chip_select & 3;
        select = pin_levels(static_cast<uint8_t>(kPinsIdle & ~(1u << pin)));
        release = pin_levels(kPinsIdle);
    }
    return s.engine.run(PacketPlan(select, buffer, length, (s.mode & kModeMsbFirst) != 0, release));
}

}  // namespace

const AdapterDriver& adapter_driver() {
    static const AdapterDriver driver{
        {kVendor, {{kProductSpi, kInterface, "CH341A"}}, kProductSerial},
        kPipe,
        3,  // D0, D1, D2
        0,
        "ch341usb: the CH341A adapter (USB 1A86:5512) is plugged in, but this user may not open it.\n"
        "ch341usb: install the udev rule 70-ch341a.rules into /etc/udev/rules.d/, run\n"
        "ch341usb: 'udevadm control --reload' as root, then plug the adapter in again.\n",
        "ch341usb: a CH341 adapter is plugged in in its serial mode (USB 1A86:5523).\n"
        "ch341usb: move its mode jumper to the SPI/I2C position and plug it in again.\n",
        start,
        version,
        set_stream,
        stream_spi4,
    };
    return driver;
}

}  // namespace ch341usb
