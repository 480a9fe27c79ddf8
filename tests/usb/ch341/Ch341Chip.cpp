// A CH341A as the host sees it over USB (full speed), clipped onto a W25Q80-class flash: the
// command packets 0xAA (stream configuration), 0xAB (pin stream) and 0xA8 (SPI), the pins D0-D5,
// one IN answer per SPI packet, least significant bit first on the wire, the version request.
//
// Written from the chip's published behaviour, not from the driver: it keeps its own constants so
// that a wrong one in the driver shows up as a failing test.
#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include "Chip.h"
#include "Model.h"

namespace usbmodel {

namespace {

using namespace std::chrono_literals;
using Kind = Event::Kind;

constexpr uint16_t kVendor = 0x1A86;
constexpr uint16_t kProductSpi = 0x5512;
constexpr uint16_t kProductSerial = 0x5523;
constexpr uint8_t kEndpointOut = 0x02;
constexpr uint8_t kEndpointIn = 0x82;
constexpr uint8_t kVendorIn = 0xC0;
constexpr uint8_t kRequestVersion = 0x5F;
constexpr uint8_t kVersion = 0x30;

// Full speed: 1 ms frames, 32-byte bulk packets, about 1,100 bytes a frame each way.
constexpr Speed kFullSpeed{std::chrono::duration_cast<Clock::duration>(1ms), 32, 1100};
// The SPI clock is fixed near 1.5 MHz: 8 / 1.5 MHz a byte. A pin stream instruction takes about
// 750 ns; its end byte and the packet's padding after it take nothing.
constexpr double kSpiClockHz = 1.5e6;
constexpr auto kSpiByte = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(8 / kSpiClockHz));
constexpr auto kPinInstruction = std::chrono::duration_cast<Clock::duration>(750ns);
// Released between two transactions of one pin stream, the chip select must stay high this long.
constexpr auto kLeastDeselected = std::chrono::duration_cast<Clock::duration>(2250ns);

constexpr uint8_t kCmdSpi = 0xA8;
constexpr uint8_t kCmdPins = 0xAB;
constexpr uint8_t kCmdConfig = 0xAA;
constexpr uint8_t kPinsEnd = 0x20;

// Pins: D0 is the flash's chip select (low active), D3 clock, D5 data to the flash, D7 data
// from it. D1 and D2 go nowhere on this clip.
constexpr uint8_t kD0 = 0x01;
constexpr uint8_t kClockAndDataOut = 0x08 | 0x20;

class Ch341Chip : public Chip {
public:
    explicit Ch341Chip(Model& model) : model_(model) {}

    Speed speed() const override { return kFullSpeed; }
    Endpoints endpoints() const override { return {kEndpointOut, kEndpointIn}; }
    Identity identity() const override {
        if (model_.conf().serial_mode) return {kVendor, kProductSerial, 0, false};
        return {kVendor, kProductSpi, 0, true};
    }

    void power_on() override {
        levels_ = 0;
        directions_ = 0;  // every pin an input
        selected_ = false;
        model_.set_spi_clock(kSpiClockHz);
    }

    Cost schedule(std::span<const uint8_t> p) override {
        if (p.empty()) return {};
        if (p[0] == kCmdSpi) return {p.size() - 1, static_cast<long>(p.size() - 1) * kSpiByte};
        if (p[0] == kCmdPins) return {0, static_cast<long>(instructions(p.subspan(1))) * kPinInstruction};
        return {};
    }

    bool run(std::span<const uint8_t> p, std::span<uint8_t> answer) override {
        if (p.empty()) {
            ++model_.stats().protocol_errors;
            return true;
        }
        switch (p[0]) {
            case kCmdSpi: return spi(p.subspan(1), answer);
            case kCmdPins: pin_stream(p.subspan(1)); return true;
            case kCmdConfig: stream_config(p.subspan(1)); return true;
            default: ++model_.stats().protocol_errors; return true;
        }
    }

    int control_in(uint8_t type, uint8_t request, uint8_t* data, uint16_t length) override {
        if (type != kVendorIn || request != kRequestVersion || length < 2) return -1;
        data[0] = kVersion;
        data[1] = 0;
        return 2;
    }

private:
    // What follows a stream's end byte in the same packet is padding.
    static size_t instructions(std::span<const uint8_t> p) {
        return static_cast<size_t>(std::find(p.begin(), p.end(), kPinsEnd) - p.begin());
    }

    // The flash's chip select follows each instruction, so one stream can release it and select
    // it again; the record holds the levels and directions the stream leaves.
    void pin_stream(std::span<const uint8_t> p) {
        const size_t n = instructions(p);
        if (n == p.size()) ++model_.stats().protocol_errors;
        std::vector<bool> line;  // the flash selected after each instruction
        for (const uint8_t instruction : p.first(n)) {
            if ((instruction & 0xC0) == 0x80) {
                levels_ = instruction & 0x3F;
            } else if ((instruction & 0xC0) == 0x40) {
                directions_ = instruction & 0x3F;
            } else {
                ++model_.stats().protocol_errors;
            }
            line.push_back((directions_ & kD0) && !(levels_ & kD0));
        }
        model_.record(Kind::pins, directions_ << 8 | levels_);
        std::optional<size_t> released_at;
        for (size_t k = 0; k < line.size(); ++k) {
            if (line[k] == selected_) continue;
            if (!line[k]) {
                released_at = k;
            } else if (released_at && static_cast<long>(k - *released_at) * kPinInstruction < kLeastDeselected) {
                ++model_.stats().protocol_errors;
            }
            selected_ = line[k];
            model_.drive_chip_select(selected_);
        }
    }

    void stream_config(std::span<const uint8_t> p) {
        size_t i = 0;
        for (; i < p.size() && p[i] != 0x00; ++i) {
            if ((p[i] & 0xE0) == 0x60) {
                model_.record(Kind::config, p[i]);
            } else {
                ++model_.stats().protocol_errors;
            }
        }
        if (i == p.size()) ++model_.stats().protocol_errors;
    }

    // Each byte goes out least significant bit first; the flash reads and answers most
    // significant bit first. Without clock and data driven the flash sees nothing and D7,
    // pulled up, reads 1s.
    bool spi(std::span<const uint8_t> p, std::span<uint8_t> answer) {
        const bool clocked = (directions_ & kClockAndDataOut) == kClockAndDataOut;
        for (size_t i = 0; i < p.size(); ++i) answer[i] = clocked ? mirrored(model_.exchange(mirrored(p[i]))) : 0xFF;
        model_.record(Kind::spi, static_cast<int>(p.size()));
        return model_.count_spi(p.size());
    }

    Model& model_;
    uint8_t levels_ = 0;
    uint8_t directions_ = 0;
    bool selected_ = false;  // what D0 tells the flash
};

}  // namespace

std::unique_ptr<Chip> make_ch341_chip(Model& model) { return std::make_unique<Ch341Chip>(model); }

}  // namespace usbmodel
