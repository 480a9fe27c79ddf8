// What a test sees of the USB chip model behind the adapter library in this process (the test
// build of libch341usb.so or libch347usb.so): the record of what the chip did, and its USB device
// opened directly for tests of the bus itself. The chip is set up like the simulated adapter,
// through sim.conf and sim-flash.bin in the state folder (CH341SIM_DIR); a process that points
// CH341SIM_DIR at another folder has plugged in another adapter.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "UsbBackend.h"

#define USB_MODEL_API __attribute__((visibility("default")))

namespace usbmodel {

// What the chip did, in order, as far as the flash and the tests care.
struct Event {
    enum class Kind {
        pins,      // CH341A: a pin stream set levels or directions; value: directions << 8 | levels
        select,    // the flash's chip select fell
        deselect,  // it rose
        spi,       // one SPI command (CH341A packet, CH347 frame); value: its data bytes
        config,    // a stream or SPI configuration; value: the chip's configuration byte
    };
    Kind kind;
    int value;
    bool operator==(const Event&) const = default;
};

struct Stats {
    long out_transfers = 0;
    long in_transfers = 0;  // IN transfers that completed with an answer
    long spi_bytes = 0;
    int max_in_flight = 0;     // most IN transfers pending at once
    long protocol_errors = 0;  // packets the chip could not parse, INs that could never be answered
    long transactions = 0;     // chip select frames the flash saw
    long busy_status_reads = 0;  // status register 1 reads that showed BUSY
    double flash_busy_seconds = 0;  // what the flash's programs and erases take at datasheet timing
};

USB_MODEL_API std::vector<Event> events();
USB_MODEL_API Stats stats();
USB_MODEL_API void clear_records();

// The chip's USB device in the current state folder, opened as the library's backend would open
// it; empty when it is not there.
USB_MODEL_API std::unique_ptr<ch341usb::UsbDevice> open_device();

}  // namespace usbmodel
