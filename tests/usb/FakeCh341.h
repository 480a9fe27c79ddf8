// A CH341A as the host sees it over USB, clipped onto a W25Q80-class flash: the command
// packets 0xAA (stream configuration), 0xAB (pin stream) and 0xA8 (SPI), the pins D0-D5, one
// IN answer per SPI packet, least significant bit first on the wire. It stands behind the
// driver's USB backend in libch341usb_fake.so, the test build of the adapter library.
//
// Written from the chip's published behaviour, not from the driver: it keeps its own
// constants so that a wrong one in the driver shows up as a failing test.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#define FAKE_CH341_API __attribute__((visibility("default")))

namespace fakech341 {

// What the chip did, in order, as far as the flash and the tests care.
struct Event {
    enum class Kind {
        pins,       // a pin stream set levels or directions; value: directions << 8 | levels
        select,     // the flash's chip select (D0) fell
        deselect,   // it rose
        spi,        // one SPI packet; value: its data bytes
        config,     // a stream configuration; value: the 0x60|mode byte
    };
    Kind kind;
    int value;
    bool operator==(const Event&) const = default;
};

struct Stats {
    long out_transfers = 0;
    long in_transfers = 0;   // IN transfers that completed with an answer
    long out_packets = 0;
    long spi_packets = 0;
    long spi_bytes = 0;
    long control_requests = 0;
    int max_in_flight = 0;   // most IN transfers pending at once
    long protocol_errors = 0;  // packets the chip could not parse, INs that could never be answered
};

class FAKE_CH341_API FakeCh341 {
public:
    // The chip behind the library in this process.
    static FakeCh341& instance();

    // Back to a freshly plugged-in adapter in SPI mode with an erased flash and empty records.
    void reset();

    // Pulls the adapter out (every transfer in flight fails, handles stay dead) or plugs it in
    // again (a new device: pins and stream mode at their power-on state).
    void set_plugged(bool plugged);
    // The adapter vanishes right after it has carried out `packets` more SPI packets.
    void unplug_after_spi_packets(long packets);
    // The device node is there but this user may not open it.
    void set_access_denied(bool denied);
    // The jumper is in the serial position: the chip enumerates as 1A86:5523.
    void set_serial_mode(bool serial);

    std::vector<Event> events() const;
    Stats stats() const;
    void clear_records();

    // The flash array, as the flash holds it.
    std::vector<uint8_t> flash_content() const;
    void set_flash_content(const std::vector<uint8_t>& content);

    // Used by the USB backend of the test build.
    struct Impl;
    Impl& impl() { return *impl_; }

    ~FakeCh341();

private:
    FakeCh341();
    std::unique_ptr<Impl> impl_;
};

}  // namespace fakech341
