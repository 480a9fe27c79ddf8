// The part of a USB chip model that knows its command set: what each OUT packet costs the chip,
// carrying it out on the clip, and the control requests it answers. The bus (Bus.h) moves the
// packets and answers; the model (Model.h) holds the flash, the plug and the record.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "UsbBackend.h"

namespace usbmodel {

using Clock = std::chrono::steady_clock;

// How the bus shares time, with usb_timing=frames: transfers move at frame boundaries, packets
// of at most `packet` bytes, at most `frame_bytes` a frame in each direction.
struct Speed {
    Clock::duration frame{};
    size_t packet = 0;
    size_t frame_bytes = 0;
};

// What an OUT packet asks of the chip, read from the packet alone before it is carried out.
struct Cost {
    size_t answer_bytes = 0;  // the IN packet it is answered with; 0: no answer
    Clock::duration time{};   // the chip's time for it (its SPI clock, mostly)
};

struct Endpoints {
    uint8_t out = 0;
    uint8_t in = 0;
};

// How the chip enumerates, as sim.conf has strapped it.
struct Identity {
    uint16_t vendor = 0;
    uint16_t product = 0;
    int interface = 0;  // the one its SPI endpoints are on
    bool spi = true;    // false: strapped for a mode without SPI
};

class Model;

// A byte with its bits in the other order: what a chip that shifts least significant bit first
// puts on the wire.
inline uint8_t mirrored(uint8_t b) {
    uint8_t r = 0;
    for (int bit = 0; bit < 8; ++bit) r = static_cast<uint8_t>(r | (((b >> bit) & 1) << (7 - bit)));
    return r;
}

class Chip {
public:
    virtual ~Chip() = default;

    virtual Speed speed() const = 0;
    virtual Endpoints endpoints() const = 0;
    virtual Identity identity() const = 0;

    // Freshly plugged in: pins and configuration at their power-on state.
    virtual void power_on() = 0;
    // Called in the order the packets reach the chip, before any of them is carried out.
    virtual Cost schedule(std::span<const uint8_t> packet) = 0;
    // Carries the packet out; `answer` has schedule()'s answer_bytes. False when the adapter
    // vanished on the way.
    virtual bool run(std::span<const uint8_t> packet, std::span<uint8_t> answer) = 0;
    // A control request, device to host: the bytes answered, or -1 when the chip refuses it.
    virtual int control_in(uint8_t type, uint8_t request, uint8_t* data, uint16_t length) = 0;
};

// The chips, on the model's clip.
std::unique_ptr<Chip> make_ch341_chip(Model& model);
std::unique_ptr<Chip> make_ch347_chip(Model& model);

}  // namespace usbmodel
