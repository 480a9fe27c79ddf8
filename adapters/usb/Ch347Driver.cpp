// The CH347 driver: a CH347T in its UART+SPI mode or a CH347F, on its vendor interface; the SPI
// configuration, chip select and full-duplex SPI, as frames of a command byte, a 16-bit length
// and the payload on the high-speed bulk endpoints.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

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

// The SPI clock is 60 MHz / 2^n, n from 0 to 7. 15 MHz is reliable on clips and common parts;
// 60 and 30 MHz fail verify on some of them.
constexpr double kBaseMhz = 60;
constexpr unsigned kDivisors = 8;
constexpr unsigned kDefaultDivisor = 2;

constexpr uint8_t kGetStatus = 0x00;

// CH347_SPI_MHZ names one of the eight clocks; anything else is said once and ignored.
unsigned clock_divisor() {
    const char* text = std::getenv("CH347_SPI_MHZ");
    if (text == nullptr || *text == '\0') return kDefaultDivisor;
    char* end = nullptr;
    const double mhz = std::strtod(text, &end);
    for (unsigned n = 0; n < kDivisors; ++n) {
        if (*end == '\0' && std::fabs(mhz - kBaseMhz / (1u << n)) < 1e-9) return n;
    }
    static bool told = false;
    if (!told) {
        told = true;
        std::fprintf(stderr,
                     "ch347usb: CH347_SPI_MHZ=%s is none of 60, 30, 15, 7.5, 3.75, 1.875, 0.9375, 0.46875; "
                     "the SPI clock stays at 15 MHz\n",
                     text);
    }
    return kDefaultDivisor;
}

struct Frame {
    std::vector<uint8_t> bytes;
    bool answered = false;
};

Frame frame(uint8_t command, const std::vector<uint8_t>& payload, bool answered) {
    Frame f{std::vector<uint8_t>(kHeader + payload.size()), answered};
    f.bytes[0] = command;
    f.bytes[1] = static_cast<uint8_t>(payload.size());
    f.bytes[2] = static_cast<uint8_t>(payload.size() >> 8);
    std::copy(payload.begin(), payload.end(), f.bytes.begin() + kHeader);
    return f;
}

Frame config_frame(unsigned divisor) {
    std::vector<uint8_t> payload(kConfigPayload, 0x00);
    for (const auto& [at, value] : kConfigConstants) payload[at] = value;
    payload[kConfigDivisor] = static_cast<uint8_t>(divisor << 3);
    return frame(kCmdConfig, payload, true);
}

// Selects or releases the CS lines named in `lines` (bit 0 CS1, bit 1 CS2).
Frame chip_select_frame(unsigned lines, bool release) {
    std::vector<uint8_t> payload(kChipSelectPayload, 0x00);
    for (unsigned line = 0; line < 2; ++line) {
        if (lines & (1u << line)) payload[kChipSelectByte[line]] = kChipSelectChange | (release ? kChipSelectRelease : 0);
    }
    return frame(kCmdChipSelect, payload, false);
}

// Command frames before the SPI bytes, the SPI bytes in 0xC2 frames of at most 507, command
// frames after; the read bytes go back into the caller's buffer in place.
class FramePlan : public TransferPlan {
public:
    FramePlan(std::vector<Frame> before, uint8_t* buffer, size_t length, bool reverse, std::vector<Frame> after)
        : before_(std::move(before)),
          after_(std::move(after)),
          buffer_(buffer),
          length_(length),
          reverse_(reverse),
          spi_frames_((length + kSpiBytesPerFrame - 1) / kSpiBytesPerFrame),
          answered_before_(static_cast<size_t>(
              std::count_if(before_.begin(), before_.end(), [](const Frame& f) { return f.answered; }))) {}

    size_t units() const override { return before_.size() + spi_frames_ + after_.size(); }
    size_t answers() const override { return answered_before_ + spi_frames_; }

    size_t write_unit(size_t k, uint8_t* out) const override {
        if (k < before_.size()) return std::copy(before_[k].bytes.begin(), before_[k].bytes.end(), out) - out;
        const size_t spi = k - before_.size();
        if (spi >= spi_frames_) {
            const auto& f = after_[spi - spi_frames_];
            return std::copy(f.bytes.begin(), f.bytes.end(), out) - out;
        }
        const size_t n = spi_bytes_in(spi);
        out[0] = kCmdSpi;
        out[1] = static_cast<uint8_t>(n);
        out[2] = static_cast<uint8_t>(n >> 8);
        copy_bytes(buffer_ + spi * kSpiBytesPerFrame, n, out + kHeader, reverse_);
        return kHeader + n;
    }

    // The configuration's answer is only looked at for its frame; an SPI answer must be the
    // frame of its own length.
    bool take_answer(size_t i, const uint8_t* data, size_t length) const override {
        if (i < answered_before_) return length >= kHeader && data[0] == kCmdConfig && length == kHeader + payload(data);
        const size_t spi = i - answered_before_;
        const size_t n = spi_bytes_in(spi);
        if (length != kHeader + n || data[0] != kCmdSpi || payload(data) != n) return false;
        copy_bytes(data + kHeader, n, buffer_ + spi * kSpiBytesPerFrame, reverse_);
        return true;
    }

private:
    static size_t payload(const uint8_t* frame) { return frame[1] | size_t{frame[2]} << 8; }
    size_t spi_bytes_in(size_t spi) const { return std::min(kSpiBytesPerFrame, length_ - spi * kSpiBytesPerFrame); }

    std::vector<Frame> before_;
    std::vector<Frame> after_;
    uint8_t* buffer_;
    size_t length_;
    bool reverse_;
    size_t spi_frames_;
    size_t answered_before_;
};


// SPI mode 0, most significant bit first, the clock of CH347_SPI_MHZ (15 MHz when unset), both
// chip selects released.
bool start(Session& s, uint32_t mode) {
    s.mode = mode;
    return s.engine.run(FramePlan({config_frame(clock_divisor()), chip_select_frame(0b11, true)}, nullptr, 0, false, {}));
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

// CS1 or CS2 (bits 0-1 of `chip_select`) held low for the whole call.
bool stream_spi4(Session& s, uint32_t chip_select, uint32_t length, uint8_t* buffer) {
    if (length == 0) return true;
    std::vector<Frame> select;
    std::vector<Frame> release;
    if (chip_select & kChipSelectDriven) {
        const unsigned line = 1u << (chip_select & 3);
        select.push_back(chip_select_frame(line, false));
        release.push_back(chip_select_frame(line, true));
    }
    // The chip is set up for most significant bit first: the other order is mirrored here.
    const bool reverse = (s.mode & kModeMsbFirst) == 0;
    return s.engine.run(FramePlan(std::move(select), buffer, length, reverse, std::move(release)));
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
        start,
        version,
        set_stream,
        stream_spi4,
    };
    return driver;
}

}  // namespace ch341usb
