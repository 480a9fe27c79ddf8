// The asynchronous bulk traffic of one adapter operation: many transfers in flight in both
// directions, so that the chip never waits on the host. A driver describes an operation as a
// TransferPlan (what goes out, what answers come back); the engine keeps both pipes full until
// every unit went out and every answer came in.
// A run that fails leaves the engine spent (the chip's state is unknown): drop it and open anew.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "UsbBackend.h"

namespace ch341usb {

class TransferPlan {
public:
    virtual ~TransferPlan() = default;

    // Units go out in order: packets or frames of the chip's command set.
    virtual size_t units() const = 0;
    // Writes unit k into `out` (room for a whole OUT transfer); its length. A unit shorter than
    // the endpoint's packet size ends its OUT transfer: what follows goes in the next one.
    virtual size_t write_unit(size_t k, uint8_t* out) const = 0;
    // Answers come back in order, each in an IN transfer of its own.
    virtual size_t answers() const = 0;
    // Answer i has arrived, `length` bytes at `data`; false when it is not the one expected.
    virtual bool take_answer(size_t i, const uint8_t* data, size_t length) const = 0;
};

struct PipeShape {
    uint8_t endpoint_out = 0;
    uint8_t endpoint_in = 0;
    size_t packet = 0;              // the bulk endpoints' packet size
    size_t out_transfer_bytes = 0;  // the most one OUT transfer carries
    size_t out_transfers = 0;       // OUT transfers in flight at once
    size_t in_transfer_bytes = 0;   // room for one answer
    size_t in_transfers = 0;        // IN transfers in flight at once
};

class BulkEngine {
public:
    BulkEngine(std::unique_ptr<UsbDevice> device, const PipeShape& shape);
    ~BulkEngine();
    BulkEngine(const BulkEngine&) = delete;
    BulkEngine& operator=(const BulkEngine&) = delete;

    UsbDevice& device() { return *device_; }
    // Keeps both directions busy until every unit went out and every answer came back.
    bool run(const TransferPlan& plan);

private:
    struct Slot {
        std::unique_ptr<BulkTransfer> transfer;
        std::vector<uint8_t> bytes;
        size_t answer = 0;  // IN: which answer of the plan it is waiting for
    };

    bool top_up(const TransferPlan& plan, size_t& next_unit, size_t& next_answer);
    // Takes the finished transfers in: -1 on a failure, else how many finished.
    int collect(const TransferPlan& plan, size_t& answers);
    bool any_pending() const;
    bool fail();

    std::unique_ptr<UsbDevice> device_;
    PipeShape shape_;
    std::vector<Slot> out_;
    std::vector<Slot> in_;
};

}  // namespace ch341usb
