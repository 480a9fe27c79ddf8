// One opened CH341A in its SPI mode: pin set-up, the stream configuration, version query and
// SPI transactions, each as a train of 32-byte command packets on the bulk endpoints.
// A call that fails leaves the session spent (the chip's state is unknown): drop it and open anew.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "UsbBackend.h"

namespace ch341usb {

class PacketPlan;

class Ch341Session {
public:
    explicit Ch341Session(std::unique_ptr<UsbDevice> device);
    ~Ch341Session();
    Ch341Session(const Ch341Session&) = delete;
    Ch341Session& operator=(const Ch341Session&) = delete;

    // Chip selects high, clock low, D0-D5 outputs, then the stream configuration for `mode`.
    bool start(uint32_t mode);
    // The chip's version, 0 when it does not answer.
    uint32_t version();
    // Sends the stream configuration only when the I/O width (bit 2) changes; bit 7 is applied
    // on the host and bits 0-1 only matter to I2C.
    bool set_stream(uint32_t mode);
    // One full-duplex transaction; the received bytes replace `buffer`. With bit 7 of
    // `chip_select` set, D0, D1 or D2 (bits 0-1, not 3) is held low for the whole call.
    bool stream_spi4(uint32_t chip_select, uint32_t length, uint8_t* buffer);

    // Bulk packets are 32 bytes on both endpoints; an OUT transfer carries up to 32 of them.
    static constexpr size_t kPacketSize = 32;
    static constexpr size_t kOutTransferBytes = 32 * kPacketSize;

private:
    struct OutSlot {
        std::unique_ptr<BulkTransfer> transfer;
        std::array<uint8_t, kOutTransferBytes> bytes{};
    };
    struct InSlot {
        std::unique_ptr<BulkTransfer> transfer;
        std::array<uint8_t, kPacketSize> bytes{};
        size_t packet = 0;  // which SPI packet of the plan this answer belongs to
    };

    bool run(const PacketPlan& plan);
    bool top_up(const PacketPlan& plan, size_t& next_out, size_t& next_in);
    // Takes the finished transfers in: -1 on a failure, else how many finished.
    int collect(const PacketPlan& plan, size_t& answers);
    bool any_pending() const;
    bool fail();

    std::unique_ptr<UsbDevice> device_;
    uint32_t mode_ = 0;
    // Two OUT transfers keep the pipe full while one completes; 32 IN transfers in flight
    // cover a whole OUT transfer's answers, so the chip never waits on the host.
    std::array<OutSlot, 2> out_;
    std::array<InSlot, 32> in_;
};

}  // namespace ch341usb
