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
// a short SPI packet ends its transfer, and a batch of transactions is as many transfers, so
// enough are in flight for all of them to move in one frame; 32 IN transfers in flight cover a
// whole OUT transfer's answers, so the chip never waits on the host.
constexpr size_t kPacketSize = 32;
constexpr PipeShape kPipe{0x02, 0x82, kPacketSize, 32 * kPacketSize, 32, kPacketSize, 32};

// The SPI clock is fixed near 1.5 MHz.
constexpr std::array<uint64_t, 1> kClocksHz{1'500'000};

// Command packets. SPI: 0xA8 then up to 31 bytes, answered by one IN packet of as many bytes.
constexpr uint8_t kCmdSpiStream = 0xA8;
constexpr size_t kSpiBytesPerPacket = kPacketSize - 1;
// Pin stream: 0x80|levels of D0-D5, 0x40|directions of D0-D5 (1 = output), 0x20 ends it. Each
// instruction takes the chip about 750 ns.
constexpr uint8_t kCmdPinStream = 0xAB;
constexpr uint8_t kPinLevels = 0x80;
constexpr uint8_t kPinDirections = 0x40;
constexpr uint8_t kPinEnd = 0x20;
constexpr unsigned kPinInstructionNs = 750;
// Between two transactions the chip select stays released at least 2.25 us: the release and
// as many instructions holding it before the next select.
constexpr unsigned kLeastDeselectedNs = 2250;
constexpr size_t kDeselectedInstructions = (kLeastDeselectedNs + kPinInstructionNs - 1) / kPinInstructionNs;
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
    std::array<uint8_t, 8> bytes{};
    size_t length = 0;
};

Command pin_levels(uint8_t levels) { return {{kCmdPinStream, static_cast<uint8_t>(kPinLevels | levels), kPinEnd}, 3}; }

// Releases the chip selects, keeps them released for kLeastDeselectedNs, then sets `selected`.
Command reselect(uint8_t selected) {
    static_assert(kDeselectedInstructions + 3 <= std::tuple_size_v<decltype(Command::bytes)>);
    Command c{{kCmdPinStream}, 1};
    for (size_t i = 0; i < kDeselectedInstructions; ++i) c.bytes[c.length++] = kPinLevels | kPinsIdle;
    c.bytes[c.length++] = kPinLevels | selected;
    c.bytes[c.length++] = kPinEnd;
    return c;
}

Command stream_config(uint32_t mode) {
    return {{kCmdStreamConfig, static_cast<uint8_t>(kStreamSet | (mode & 7)), kStreamEnd}, 3};
}

// One operation: command packets and the caller's SPI bytes in packets of 31, in the order they
// were added; the answers go back into the caller's buffer in place. A command that is not the
// last packet is padded to a full packet, because only the last packet of a bulk transfer may be
// short; a short SPI packet therefore ends its transfer, and what follows goes in the next one.
class PacketPlan : public UnitPlan<Command> {
public:
    PacketPlan(uint8_t* buffer, bool reverse) : UnitPlan(buffer, reverse, kSpiBytesPerPacket) {}

    void add_command(const Command& command) { UnitPlan::add_command(command, false); }

    // The answer to an SPI packet. Its bytes of the buffer were copied into the OUT packet
    // before it went out, and an answer only follows its own packet.
    bool take_answer(size_t i, const uint8_t* answer, size_t length) const override {
        const Unit& spi = answered(i);
        if (length != spi.length) return false;
        copy_bytes(answer, length, buffer_ + spi.offset, reverse_);
        return true;
    }

    size_t write_unit(size_t k, uint8_t* out) const override {
        const Unit& u = unit(k);
        if (!u.spi) return command(u.command, k + 1 == units(), out);
        out[0] = kCmdSpiStream;
        copy_bytes(buffer_ + u.offset, u.length, out + 1, reverse_);
        return u.length + 1;
    }

private:
    static size_t command(const Command& c, bool last, uint8_t* out) {
        std::fill(out, out + kPacketSize, uint8_t{0});
        std::copy(c.bytes.begin(), c.bytes.begin() + static_cast<std::ptrdiff_t>(c.length), out);
        return last ? c.length : kPacketSize;
    }
};


// Chip selects high, clock low, D0-D5 outputs, then the stream configuration for `mode`.
bool start(Session& s, uint32_t mode) {
    s.mode = mode;
    PacketPlan plan(nullptr, false);
    plan.add_command({{kCmdPinStream, kPinLevels | kPinsIdle, kPinDirections | kPinsDrivenD0ToD5, kPinEnd}, 4});
    plan.add_command(stream_config(mode));
    return s.engine.run(plan);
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
    PacketPlan plan(nullptr, false);
    plan.add_command(stream_config(mode));
    return s.engine.run(plan);
}

// D0, D1 or D2 (bits 0-1 of `chip_select`) low for each transaction. Between two of them one pin
// stream releases it, holds it released and selects it again, so that a batch costs a packet a
// transaction more than its SPI bytes.
bool stream(Session& s, uint32_t chip_select, std::span<const uint32_t> lengths, uint8_t* buffer) {
    PacketPlan plan(buffer, (s.mode & kModeMsbFirst) != 0);
    const bool driven = (chip_select & kChipSelectDriven) != 0;
    const auto selected = static_cast<uint8_t>(kPinsIdle & ~(1u << (chip_select & kChipSelectPins)));
    plan.reserve(lengths, driven ? lengths.size() + 1 : 0);
    size_t at = 0;
    for (size_t k = 0; k < lengths.size(); ++k) {
        if (driven) plan.add_command(k == 0 ? pin_levels(selected) : reselect(selected));
        plan.add_spi(at, lengths[k]);
        at += lengths[k];
    }
    if (driven) plan.add_command(pin_levels(kPinsIdle));
    return s.engine.run(plan);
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
        kClocksHz,
        start,
        version,
        set_stream,
        stream,
    };
    return driver;
}

}  // namespace ch341usb
