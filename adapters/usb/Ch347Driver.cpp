// The CH347 driver: a CH347T in its UART+SPI mode or a CH347F, on its vendor interface; the SPI
// configuration, chip select and full-duplex SPI, as frames of a command byte, a 16-bit length
// and the payload on the high-speed bulk endpoints.
#include <algorithm>
#include <array>
#include <span>

#include "AdapterDriver.h"
#include "BitOrder.h"
#include "BulkEngine.h"
#include "ch341_api.h"

namespace ch341usb {

namespace {

// The CH347T strapped for UART+SPI/I2C (mode 1) and the CH347F: the SPI endpoints sit on the
// vendor interface, 2 and 4.
constexpr uint16_t kVendor = 0x1A86;
constexpr UsbProduct kCh347T{0x55DB, 2, "CH347T"};
constexpr UsbProduct kCh347F{0x55DE, 4, "CH347F"};

// High speed: 512-byte packets, of which a frame uses at most 510. Every frame is shorter than a
// packet and so ends its transfer: each goes in a transfer of its own, and enough of them are in
// flight for a 4 KiB call's frames in both directions at once.
constexpr size_t kPacketSize = 512;
constexpr PipeShape kPipe{0x06, 0x86, kPacketSize, kPacketSize, 16, kPacketSize, 16};

// Frames: command, payload length (16-bit little endian), payload.
constexpr size_t kHeader = 3;
constexpr size_t kMaxFrame = 510;
// 0xC2: full-duplex SPI, answered by a frame of the same command and length holding the bytes
// read. 0xC1: chip selects, not answered. 0xC0: SPI configuration, answered.
constexpr uint8_t kCmdSpi = 0xC2;
constexpr size_t kSpiBytesPerFrame = kMaxFrame - kHeader;
constexpr uint8_t kCmdChipSelect = 0xC1;
constexpr size_t kChipSelectPayload = 10;
constexpr uint8_t kCmdConfig = 0xC0;
constexpr size_t kConfigPayload = 26;

// Chip select payload: byte 0 for CS1, byte 5 for CS2; 0x80 changes that line, with 0x40 to
// release it (high), without to select it (low).
constexpr size_t kChipSelectByte[] = {0, 5};
constexpr uint8_t kChipSelectChange = 0x80;
constexpr uint8_t kChipSelectRelease = 0x40;

// Configuration payload: bytes 2, 3, 11 and 16 hold constants; byte 6 bit 1 is CPOL, byte 8
// bit 0 CPHA (both 0: mode 0), byte 12 the clock divisor << 3, byte 14 bit 7 the bit order
// (0: most significant first), byte 21 the chip selects' polarity (0: active low).
constexpr std::array<std::pair<size_t, uint8_t>, 4> kConfigConstants{{{2, 4}, {3, 1}, {11, 2}, {16, 7}}};
constexpr size_t kConfigDivisor = 12;

// The SPI clock is 60 MHz / 2^n, n from 0 to 7. A session starts at 60 MHz; where a clip or a
// part fails there, NimbrelConfigure steps it down.
constexpr std::array<uint64_t, 8> kClocksHz{60'000'000, 30'000'000, 15'000'000, 7'500'000,
                                            3'750'000,  1'875'000,  937'500,    468'750};

constexpr uint8_t kGetStatus = 0x00;

// n of 60 MHz / 2^n: the configuration's clock divisor.
unsigned divisor_of(uint64_t clock_hz) {
    return static_cast<unsigned>(std::find(kClocksHz.begin(), kClocksHz.end(), clock_hz) - kClocksHz.begin());
}

// A command frame, at most as long as the configuration's.
struct Frame {
    std::array<uint8_t, kHeader + std::max(kConfigPayload, kChipSelectPayload)> bytes{};
    size_t length = 0;
    bool answered = false;
};

Frame frame(uint8_t command, std::span<const uint8_t> payload, bool answered) {
    Frame f{{command, static_cast<uint8_t>(payload.size()), static_cast<uint8_t>(payload.size() >> 8)},
            kHeader + payload.size(), answered};
    std::copy(payload.begin(), payload.end(), f.bytes.begin() + kHeader);
    return f;
}

Frame config_frame(unsigned divisor) {
    std::array<uint8_t, kConfigPayload> payload{};
    for (const auto& [at, value] : kConfigConstants) payload[at] = value;
    payload[kConfigDivisor] = static_cast<uint8_t>(divisor << 3);
    return frame(kCmdConfig, payload, true);
}

// Selects or releases the CS lines named in `lines` (bit 0 CS1, bit 1 CS2).
Frame chip_select_frame(unsigned lines, bool release) {
    std::array<uint8_t, kChipSelectPayload> payload{};
    for (unsigned line = 0; line < 2; ++line) {
        if (lines & (1u << line)) payload[kChipSelectByte[line]] = kChipSelectChange | (release ? kChipSelectRelease : 0);
    }
    return frame(kCmdChipSelect, payload, false);
}

// Command frames and the caller's SPI bytes in 0xC2 frames of at most 507, in the order they were
// added; the read bytes go back into the caller's buffer in place.
class FramePlan : public UnitPlan<Frame> {
public:
    FramePlan(uint8_t* buffer, bool reverse) : UnitPlan(buffer, reverse, kSpiBytesPerFrame) {}

    void add_frame(const Frame& frame) { add_command(frame, frame.answered); }

    size_t write_unit(size_t k, uint8_t* out) const override {
        const Unit& u = unit(k);
        if (!u.spi) return std::copy_n(u.command.bytes.begin(), u.command.length, out) - out;
        out[0] = kCmdSpi;
        out[1] = static_cast<uint8_t>(u.length);
        out[2] = static_cast<uint8_t>(u.length >> 8);
        copy_bytes(buffer_ + u.offset, u.length, out + kHeader, reverse_);
        return kHeader + u.length;
    }

    // The configuration's answer is only looked at for its frame; an SPI answer must be the
    // frame of its own length.
    bool take_answer(size_t i, const uint8_t* data, size_t length) const override {
        const Unit& u = answered(i);
        if (!u.spi) return length >= kHeader && data[0] == kCmdConfig && length == kHeader + payload(data);
        if (length != kHeader + u.length || data[0] != kCmdSpi || payload(data) != u.length) return false;
        copy_bytes(data + kHeader, u.length, buffer_ + u.offset, reverse_);
        return true;
    }

private:
    static size_t payload(const uint8_t* frame) { return frame[1] | size_t{frame[2]} << 8; }
};


// SPI mode 0, most significant bit first, the session's clock, both chip selects released.
bool start(Session& s, uint32_t mode) {
    s.mode = mode;
    FramePlan plan(nullptr, false);
    plan.add_frame(config_frame(divisor_of(s.clock_hz)));
    plan.add_frame(chip_select_frame(0b11, true));
    return s.engine.run(plan);
}

// The configuration again, with the other clock.
bool set_clock(Session& s, uint64_t clock_hz) {
    s.clock_hz = clock_hz;
    FramePlan plan(nullptr, false);
    plan.add_frame(config_frame(divisor_of(clock_hz)));
    return s.engine.run(plan);
}

// kChipVersionCh347 while the device answers a status request.
uint32_t version(Session& s) {
    std::array<uint8_t, 2> status{};
    const int n = s.engine.device().control_in(kRequestStandardIn, kGetStatus, status.data(),
                                               static_cast<uint16_t>(status.size()));
    return n == static_cast<int>(status.size()) ? kChipVersionCh347 : 0;
}

// Only bit 7 (bit order) matters; it is applied on the host.
bool set_stream(Session& s, uint32_t mode) {
    s.mode = mode;
    return true;
}

// CS1 or CS2 (bits 0-1 of `chip_select`) selected by a frame before each transaction and
// released by one after it.
bool stream(Session& s, uint32_t chip_select, std::span<const uint32_t> lengths, uint8_t* buffer) {
    // The chip is set up for most significant bit first: the other order is mirrored here.
    FramePlan plan(buffer, (s.mode & kModeMsbFirst) == 0);
    const bool driven = (chip_select & kChipSelectDriven) != 0;
    const unsigned line = 1u << (chip_select & kChipSelectPins);
    const Frame select = chip_select_frame(line, false);
    const Frame release = chip_select_frame(line, true);
    plan.reserve(lengths, driven ? 2 * lengths.size() : 0);
    size_t at = 0;
    for (const uint32_t length : lengths) {
        if (driven) plan.add_frame(select);
        plan.add_spi(at, length);
        if (driven) plan.add_frame(release);
        at += length;
    }
    return s.engine.run(plan);
}

}  // namespace

const AdapterDriver& adapter_driver() {
    static const AdapterDriver driver{
        {kVendor, {kCh347T, kCh347F}, std::nullopt},
        kPipe,
        2,  // CS1, CS2
        kModeDualIo,
        "ch347usb: a CH347 adapter (USB 1A86:55DB or 1A86:55DE) is plugged in, but this user may not open it.\n"
        "ch347usb: install the udev rule 70-ch341a.rules into /etc/udev/rules.d/, run\n"
        "ch347usb: 'udevadm control --reload' as root, then plug the adapter in again.\n",
        nullptr,
        kClocksHz,
        start,
        version,
        set_stream,
        stream,
        set_clock,
    };
    return driver;
}

}  // namespace ch341usb
