// The bulk endpoints of a model chip, with or without the bus's frame timing.
//
// Without timing every transfer moves when the host next handles events, the chip taking no time.
// With usb_timing=frames, as on a real bus:
// - frames start at fixed boundaries (1 ms at full speed, 125 us microframes at high speed); a
//   transfer submitted during a frame moves at the earliest in the next one;
// - in a frame, the transfers already queued on an endpoint move in order, up to the frame's
//   bytes in each direction; OUT packets reach the chip at the frame's start;
// - the chip works through its packets one after the other, each taking its time (the SPI clock);
//   an answer can move in a frame once the chip has it, and its IN transfer completes then;
// - an IN transfer ends at the first packet shorter than the endpoint's packet size.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "Chip.h"
#include "UsbModel.h"

namespace usbmodel {

class ModelTransfer : public ch341usb::BulkTransfer {
public:
    uint8_t* data = nullptr;
    size_t length = 0;
    bool in = false;
    Clock::time_point submitted;
    Clock::time_point done_at;  // when its last packet moved
    size_t moved = 0;
    bool overflow = false;  // an answer longer than the room left
    std::vector<std::shared_ptr<const std::vector<uint8_t>>> answers;
};

class Bus {
public:
    // speed: the chip's bus; `timed`: with its frame timing.
    Bus(Chip& chip, Stats& stats, Speed speed, bool timed, Clock::time_point start);

    void submit(ModelTransfer& transfer, Clock::time_point now);
    // Takes a pending transfer off the bus; it fails at the next delivery.
    void cancel(ModelTransfer& transfer);
    // Moves what the frames up to `now` move, lets the chip work up to `now`, then completes
    // what is due; how many transfers left `pending`.
    int advance(Clock::time_point now);
    // Fails every pending transfer: the device is gone.
    int fail_all();
    // Fails IN transfers that nothing queued can ever answer; how many.
    int fail_unanswerable();
    // The next moment advance() has something to do, if anything is pending.
    std::optional<Clock::time_point> next_event() const;
    bool timed() const { return timed_; }

private:
    struct Answer {
        std::shared_ptr<std::vector<uint8_t>> bytes;
        Clock::time_point ready;
    };
    struct Packet {
        std::vector<uint8_t> bytes;
        Clock::time_point start;
        std::shared_ptr<std::vector<uint8_t>> answer;  // null when it is not answered
    };

    void run_frame(Clock::time_point boundary);
    void move_out(Clock::time_point boundary);
    void move_in(Clock::time_point boundary);
    // The transfer moves in the frame starting at `boundary`.
    bool eligible(const ModelTransfer& transfer, Clock::time_point boundary) const;
    void reach_chip(const uint8_t* bytes, size_t length, Clock::time_point boundary);
    bool run_chip(Clock::time_point now);
    int deliver(Clock::time_point now);
    int in_flight() const;

    Chip& chip_;
    Stats& stats_;
    Speed speed_;
    bool timed_;
    Clock::time_point next_boundary_;
    Clock::time_point chip_free_;
    std::deque<ModelTransfer*> out_;
    std::deque<ModelTransfer*> in_;
    std::vector<ModelTransfer*> moving_;  // every packet moved, completion due at done_at
    std::vector<ModelTransfer*> dropped_;
    std::deque<Packet> chip_queue_;
    std::deque<Answer> answers_;  // made, not yet taken by an IN transfer
};

}  // namespace usbmodel
