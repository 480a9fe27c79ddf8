// One opened CH347 (CH347T in its UART+SPI mode, or CH347F) on its vendor interface: the SPI
// configuration, chip select and full-duplex SPI, as frames of a command byte, a 16-bit length
// and the payload on the high-speed bulk endpoints.
#pragma once

#include <cstdint>
#include <memory>

#include "AdapterDriver.h"
#include "BulkEngine.h"

namespace ch341usb {

class Ch347Session : public AdapterSession {
public:
    explicit Ch347Session(std::unique_ptr<UsbDevice> device);

    // SPI mode 0, most significant bit first, the clock of CH347_SPI_MHZ (15 MHz when unset),
    // both chip selects released.
    bool start(uint32_t mode) override;
    // kChipVersionCh347 while the device answers a status request.
    uint32_t version() override;
    // Only bit 7 (bit order) matters; it is applied on the host.
    bool set_stream(uint32_t mode) override;
    // CS1 or CS2 (bits 0-1 of `chip_select`) held low for the whole call.
    bool stream_spi4(uint32_t chip_select, uint32_t length, uint8_t* buffer) override;

private:
    BulkEngine engine_;
    uint32_t mode_ = 0;
};

}  // namespace ch341usb
