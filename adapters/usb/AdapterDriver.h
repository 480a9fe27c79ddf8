// What an adapter library over libusb is made of: the exported functions (exports.cpp) are the
// same for every adapter; each library adds its driver, which names the devices it opens, what it
// tells the user when it cannot, and the session that speaks the chip's command set.
#pragma once

#include <cstdint>
#include <memory>

#include "UsbBackend.h"

namespace ch341usb {

// One opened adapter. A call that fails leaves the session spent (the chip's state is unknown):
// the caller drops it and opens anew.
class AdapterSession {
public:
    virtual ~AdapterSession() = default;

    // Pins or chip selects idle, then the stream configuration for `mode`.
    virtual bool start(uint32_t mode) = 0;
    // The chip's version, 0 when it does not answer.
    virtual uint32_t version() = 0;
    virtual bool set_stream(uint32_t mode) = 0;
    // One full-duplex transaction; the received bytes replace `buffer`. With bit 7 of
    // `chip_select` set, the select pin that bits 0-1 name is held active for the whole call.
    virtual bool stream_spi4(uint32_t chip_select, uint32_t length, uint8_t* buffer) = 0;
};

struct AdapterDriver {
    UsbIds ids;
    // Select pins that bits 0-1 of a chip select can name.
    uint32_t chip_selects = 0;
    // Stream mode bits the chip cannot do; a mode with one of them is refused.
    uint32_t refused_modes = 0;
    // Standard error, once a run: a plugged-in adapter this user may not open, and (when the chip
    // has one) an adapter in a mode without SPI.
    const char* no_access_text = nullptr;
    const char* serial_mode_text = nullptr;
    std::unique_ptr<AdapterSession> (*open_session)(std::unique_ptr<UsbDevice> device) = nullptr;
};

// The driver of this library.
const AdapterDriver& adapter_driver();

}  // namespace ch341usb
