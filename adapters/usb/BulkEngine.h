// The asynchronous bulk traffic of one adapter operation: many transfers in flight in both
// directions, so that the chip never waits on the host. A driver describes an operation as a
// TransferPlan (what goes out, what answers come back); the engine keeps both pipes full until
// every unit went out and every answer came in.
// A run that fails leaves the engine spent (the chip's state is unknown): drop it and open anew.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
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

// A TransferPlan as a driver builds one: its chip's commands (packets or frames) and the caller's
// SPI bytes cut into units of at most `spi_unit`, in the order they are added; the driver writes
// each unit out and takes its answers in.
template <typename Command>
class UnitPlan : public TransferPlan {
public:
    UnitPlan(uint8_t* buffer, bool reverse, size_t spi_unit) : buffer_(buffer), reverse_(reverse), spi_unit_(spi_unit) {}

    // Room for the SPI units of transactions of `lengths` and for `commands` unanswered commands.
    void reserve(std::span<const uint32_t> lengths, size_t commands) {
        size_t spi = 0;
        for (const uint32_t length : lengths) spi += (length + spi_unit_ - 1) / spi_unit_;
        units_.reserve(spi + commands);
        answers_.reserve(spi);
    }
    void add_command(const Command& command, bool answered) {
        if (answered) answers_.push_back(units_.size());
        units_.push_back({command, false, 0, 0});
    }
    // `length` bytes of the buffer from `offset` on, each unit of them answered.
    void add_spi(size_t offset, size_t length) {
        for (size_t at = 0; at < length; at += spi_unit_) {
            answers_.push_back(units_.size());
            units_.push_back({Command{}, true, offset + at, std::min(spi_unit_, length - at)});
        }
    }

    size_t units() const override { return units_.size(); }
    size_t answers() const override { return answers_.size(); }

protected:
    // A command, or SPI bytes of the buffer.
    struct Unit {
        Command command;
        bool spi = false;
        size_t offset = 0;
        size_t length = 0;
    };
    const Unit& unit(size_t k) const { return units_[k]; }
    const Unit& answered(size_t i) const { return units_[answers_[i]]; }

    uint8_t* buffer_;
    bool reverse_;  // the caller's bytes are mirrored on their way to the chip and back

private:
    size_t spi_unit_;
    std::vector<Unit> units_;
    std::vector<size_t> answers_;  // the answered units, in order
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
