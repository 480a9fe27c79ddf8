// What an adapter library over libusb is made of: the exported functions (exports.cpp) are the
// same for every adapter; each library adds its driver, which names the devices it opens, what it
// tells the user when it cannot, and the operations that speak the chip's command set.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "BulkEngine.h"
#include "UsbBackend.h"
#include "ch341_api.h"

namespace ch341usb {

// One opened adapter. An operation that fails leaves the session spent (the chip's state is
// unknown): the caller drops it and opens anew.
struct Session {
    Session(std::unique_ptr<UsbDevice> device, const PipeShape& pipe, uint64_t clock)
        : engine(std::move(device), pipe), clock_hz(clock) {}

    BulkEngine engine;
    uint32_t mode = 0;      // the stream mode the caller last set
    uint64_t clock_hz = 0;  // the SPI clock, one of the driver's clocks_hz
};

struct AdapterDriver {
    UsbIds ids;
    PipeShape pipe;
    // Select pins that bits 0-1 of a chip select can name.
    uint32_t chip_selects = 0;
    // Stream mode bits the chip cannot do; a mode with one of them is refused.
    uint32_t refused_modes = 0;
    // Standard error, once a run: a plugged-in adapter this user may not open, and (when the chip
    // has one) an adapter in a mode without SPI.
    const char* no_access_text = nullptr;
    const char* serial_mode_text = nullptr;
    // The SPI clocks the chip offers in Hz, fastest first; a session starts at the fastest unless
    // NimbrelConfigure chose another for its index.
    std::span<const uint64_t> clocks_hz;

    // Select pins idle, then the stream configuration for `mode` at the session's clock.
    bool (*start)(Session& session, uint32_t mode) = nullptr;
    // The chip's version, 0 when it does not answer.
    uint32_t (*version)(Session& session) = nullptr;
    bool (*set_stream)(Session& session, uint32_t mode) = nullptr;
    // Full-duplex transactions of `lengths` bytes (none of them 0) back to back in `buffer`, in
    // one exchange with the chip; the received bytes replace them. With bit 7 of `chip_select`
    // set, the select pin that bits 0-1 name is active for each transaction's bytes and released
    // between them.
    bool (*stream)(Session& session, uint32_t chip_select, std::span<const uint32_t> lengths, uint8_t* buffer) = nullptr;
    // Puts an open session on another of clocks_hz; null for a chip with only one.
    bool (*set_clock)(Session& session, uint64_t clock_hz) = nullptr;
};

// The driver of this library.
const AdapterDriver& adapter_driver();

}  // namespace ch341usb
