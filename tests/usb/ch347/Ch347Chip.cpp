// A CH347 as the host sees it over USB (high speed), in its UART+SPI mode (CH347T, 1A86:55DB,
// vendor interface 2; with ch347=F the CH347F, 1A86:55DE, interface 4), clipped onto a
// W25Q80-class flash on CS1: frames of a command byte, a 16-bit little-endian length and the
// payload, one frame to a packet; 0xC0 SPI configuration (answered), 0xC1 chip selects, 0xC2
// full-duplex SPI (answered by a frame of the bytes read), and the standard status request.
//
// Written from the chip's published behaviour, not from the driver: it keeps its own constants so
// that a wrong one in the driver shows up as a failing test.
#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <span>

#include "Chip.h"
#include "Model.h"

namespace usbmodel {

namespace {

using namespace std::chrono_literals;
using Kind = Event::Kind;

constexpr uint16_t kVendor = 0x1A86;
constexpr uint16_t kProductT = 0x55DB;
constexpr int kInterfaceT = 2;
constexpr uint16_t kProductF = 0x55DE;
constexpr int kInterfaceF = 4;
constexpr uint8_t kEndpointOut = 0x06;
constexpr uint8_t kEndpointIn = 0x86;

// High speed: 125 us microframes, 512-byte bulk packets, up to 13 of them a microframe each way.
constexpr Speed kHighSpeed{std::chrono::duration_cast<Clock::duration>(125us), 512, 13 * 512};

constexpr size_t kHeader = 3;
constexpr size_t kMaxSpi = 507;  // the vendor's driver moves at most 510 bytes a packet
constexpr uint8_t kCmdConfig = 0xC0;
constexpr size_t kConfigLength = 26;
constexpr uint8_t kCmdChipSelect = 0xC1;
constexpr size_t kChipSelectLength = 10;
constexpr uint8_t kCmdSpi = 0xC2;
// What the configuration is answered with: its command, one byte, 0 for done.
constexpr std::array<uint8_t, 4> kConfigAnswer{kCmdConfig, 1, 0, 0};

constexpr uint8_t kStandardIn = 0x80;
constexpr uint8_t kGetStatus = 0x00;

// The SPI clock: 60 MHz / 2^n; at power-on the slowest.
constexpr double kBaseHz = 60e6;
constexpr unsigned kPowerOnDivisor = 7;
// What the chip's firmware takes to move a chip select line. No figure is published; a few
// microseconds, as for any command the chip's controller parses, and far less than a microframe.
constexpr auto kChipSelectTime = std::chrono::duration_cast<Clock::duration>(2us);

double clock_hz(unsigned divisor) { return kBaseHz / (1u << divisor); }

// The frame a packet holds: its command and payload, or nothing when the lengths disagree.
struct Frame {
    uint8_t command = 0;
    std::span<const uint8_t> payload;
};

std::optional<Frame> frame_of(std::span<const uint8_t> packet) {
    if (packet.size() < kHeader) return std::nullopt;
    const size_t length = packet[1] | size_t{packet[2]} << 8;
    if (packet.size() != kHeader + length) return std::nullopt;
    return Frame{packet[0], packet.subspan(kHeader)};
}

class Ch347Chip : public Chip {
public:
    explicit Ch347Chip(Model& model) : model_(model) {}

    Speed speed() const override { return kHighSpeed; }
    Endpoints endpoints() const override { return {kEndpointOut, kEndpointIn}; }
    Identity identity() const override {
        if (model_.conf().ch347f) return {kVendor, kProductF, kInterfaceF, true};
        return {kVendor, kProductT, kInterfaceT, true};
    }

    void power_on() override {
        configured_ = false;
        scheduled_divisor_ = kPowerOnDivisor;
        model_.set_spi_clock(clock_hz(kPowerOnDivisor));
    }

    // A C2 frame runs at the clock of the last configuration before it (power-on: the slowest).
    Cost schedule(std::span<const uint8_t> packet) override {
        const auto f = frame_of(packet);
        if (!f) return {};
        if (f->command == kCmdConfig && f->payload.size() == kConfigLength) {
            scheduled_divisor_ = f->payload[12] >> 3;
            return {kConfigAnswer.size(), {}};
        }
        if (f->command == kCmdSpi && f->payload.size() <= kMaxSpi) {
            const auto byte = std::chrono::duration<double>(8 / clock_hz(scheduled_divisor_));
            return {kHeader + f->payload.size(),
                    std::chrono::duration_cast<Clock::duration>(byte * static_cast<double>(f->payload.size()))};
        }
        if (f->command == kCmdChipSelect) return {0, kChipSelectTime};
        return {};
    }

    bool run(std::span<const uint8_t> packet, std::span<uint8_t> answer) override {
        const auto f = frame_of(packet);
        if (f && f->command == kCmdConfig && f->payload.size() == kConfigLength) {
            configure(f->payload);
            std::copy(kConfigAnswer.begin(), kConfigAnswer.end(), answer.begin());
            return true;
        }
        if (f && f->command == kCmdChipSelect && f->payload.size() == kChipSelectLength) {
            chip_select(f->payload);
            return true;
        }
        if (f && f->command == kCmdSpi && f->payload.size() <= kMaxSpi) return spi(f->payload, answer);
        ++model_.stats().protocol_errors;
        return true;
    }

    int control_in(uint8_t type, uint8_t request, uint8_t* data, uint16_t length) override {
        if (type != kStandardIn || request != kGetStatus || length < 2) return -1;
        data[0] = 0;
        data[1] = 0;
        return 2;
    }

private:
    // Modes 0 and 3 are the flash's; the chip selects must be active low, as the flash's is.
    void configure(std::span<const uint8_t> p) {
        constexpr std::array<std::pair<size_t, uint8_t>, 4> kConstants{{{2, 4}, {3, 1}, {11, 2}, {16, 7}}};
        const bool constants = std::all_of(kConstants.begin(), kConstants.end(),
                                           [&](const auto& c) { return p[c.first] == c.second; });
        const bool cpol = (p[6] & 0x02) != 0;
        const bool cpha = (p[8] & 0x01) != 0;
        if (!constants || cpol != cpha || p[21] != 0 || (p[12] & 0x07) != 0) ++model_.stats().protocol_errors;
        lsb_first_ = (p[14] & 0x80) != 0;
        configured_ = true;
        model_.set_spi_clock(clock_hz(p[12] >> 3));
        model_.record(Kind::config, p[12]);
    }

    // Byte 0 drives CS1, where the flash is; byte 5 CS2, which goes nowhere on this clip.
    void chip_select(std::span<const uint8_t> p) {
        if ((p[0] & 0x80) != 0) model_.drive_chip_select((p[0] & 0x40) == 0);
    }

    bool spi(std::span<const uint8_t> p, std::span<uint8_t> answer) {
        if (!configured_) ++model_.stats().protocol_errors;
        answer[0] = kCmdSpi;
        answer[1] = static_cast<uint8_t>(p.size());
        answer[2] = static_cast<uint8_t>(p.size() >> 8);
        for (size_t i = 0; i < p.size(); ++i) {
            const uint8_t miso = model_.exchange(lsb_first_ ? mirrored(p[i]) : p[i]);
            answer[kHeader + i] = lsb_first_ ? mirrored(miso) : miso;
        }
        model_.record(Kind::spi, static_cast<int>(p.size()));
        return model_.count_spi(p.size());
    }

    Model& model_;
    bool configured_ = false;
    unsigned scheduled_divisor_ = kPowerOnDivisor;
    bool lsb_first_ = false;
};

}  // namespace

std::unique_ptr<Chip> make_ch347_chip(Model& model) { return std::make_unique<Ch347Chip>(model); }

}  // namespace usbmodel
