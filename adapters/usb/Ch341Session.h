// One opened CH341A in its SPI mode: pin set-up, the stream configuration, version query and
// SPI transactions, each as a train of 32-byte command packets on the bulk endpoints.
#pragma once

#include <cstdint>
#include <memory>

#include "AdapterDriver.h"
#include "BulkEngine.h"

namespace ch341usb {

class Ch341Session : public AdapterSession {
public:
    explicit Ch341Session(std::unique_ptr<UsbDevice> device);

    // Chip selects high, clock low, D0-D5 outputs, then the stream configuration for `mode`.
    bool start(uint32_t mode) override;
    uint32_t version() override;
    // Sends the stream configuration only when the I/O width (bit 2) changes; bit 7 is applied
    // on the host and bits 0-1 only matter to I2C.
    bool set_stream(uint32_t mode) override;
    // D0, D1 or D2 (bits 0-1 of `chip_select`) held low for the whole call.
    bool stream_spi4(uint32_t chip_select, uint32_t length, uint8_t* buffer) override;

private:
    BulkEngine engine_;
    uint32_t mode_ = 0;
};

}  // namespace ch341usb
