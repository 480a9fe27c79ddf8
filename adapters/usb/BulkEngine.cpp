#include "BulkEngine.h"

#include <algorithm>

namespace ch341usb {

namespace {

using State = BulkTransfer::State;

// libusb ends each transfer after its own 1 s time-out; this is the host-side guard on top,
// for an event loop that stops delivering at all.
constexpr auto kNoProgressLimit = std::chrono::milliseconds(1250);

bool pending(const auto& slot) { return slot.transfer->state == State::pending; }

}  // namespace

BulkEngine::BulkEngine(std::unique_ptr<UsbDevice> device, const PipeShape& shape)
    : device_(std::move(device)), shape_(shape), out_(shape.out_transfers), in_(shape.in_transfers) {
    for (auto& slot : out_) slot = {device_->new_transfer(), std::vector<uint8_t>(shape.out_transfer_bytes), 0};
    for (auto& slot : in_) slot = {device_->new_transfer(), std::vector<uint8_t>(shape.in_transfer_bytes), 0};
}

BulkEngine::~BulkEngine() = default;

bool BulkEngine::run(const TransferPlan& plan) {
    size_t next_unit = 0;
    size_t next_answer = 0;
    size_t answers = 0;
    auto last_progress = Clock::now();
    while (next_unit < plan.units() || answers < plan.answers() || any_pending()) {
        if (!top_up(plan, next_unit, next_answer)) return fail();
        if (!device_->handle_events(last_progress + kNoProgressLimit)) return fail();
        const int finished = collect(plan, answers);
        if (finished < 0) return fail();
        if (finished > 0) {
            last_progress = Clock::now();
        } else if (Clock::now() > last_progress + kNoProgressLimit) {
            return fail();
        }
    }
    return true;
}

bool BulkEngine::top_up(const TransferPlan& plan, size_t& next_unit, size_t& next_answer) {
    for (auto& slot : out_) {
        if (next_unit >= plan.units() || slot.transfer->state != State::idle) continue;
        size_t used = 0;
        while (next_unit < plan.units() && used + shape_.packet <= slot.bytes.size()) {
            const size_t n = plan.write_unit(next_unit++, slot.bytes.data() + used);
            used += n;
            if (n < shape_.packet) break;
        }
        if (!device_->submit(*slot.transfer, shape_.endpoint_out, slot.bytes.data(), static_cast<int>(used)))
            return false;
    }
    for (auto& slot : in_) {
        if (next_answer >= plan.answers() || slot.transfer->state != State::idle) continue;
        slot.answer = next_answer++;
        if (!device_->submit(*slot.transfer, shape_.endpoint_in, slot.bytes.data(), static_cast<int>(slot.bytes.size())))
            return false;
    }
    return true;
}

int BulkEngine::collect(const TransferPlan& plan, size_t& answers) {
    int finished = 0;
    for (auto& slot : out_) {
        if (slot.transfer->state == State::failed) return -1;
        if (slot.transfer->state != State::completed) continue;
        slot.transfer->state = State::idle;
        ++finished;
    }
    for (auto& slot : in_) {
        if (slot.transfer->state == State::failed) return -1;
        if (slot.transfer->state != State::completed) continue;
        slot.transfer->state = State::idle;
        if (!plan.take_answer(slot.answer, slot.bytes.data(), static_cast<size_t>(slot.transfer->actual_length)))
            return -1;
        ++answers;
        ++finished;
    }
    return finished;
}

bool BulkEngine::any_pending() const {
    return std::any_of(out_.begin(), out_.end(), pending<Slot>) || std::any_of(in_.begin(), in_.end(), pending<Slot>);
}

// Cancels what is still in flight and waits for libusb to hand the transfers back. If they do
// not come back in time they may still be written to, so the device, its transfers and the
// buffers they fill are let go without being freed; the engine is useless either way and its
// owner drops it.
bool BulkEngine::fail() {
    for (auto* slots : {&out_, &in_}) {
        for (auto& slot : *slots)
            if (pending(slot)) device_->cancel(*slot.transfer);
    }
    const auto deadline = Clock::now() + kNoProgressLimit;
    while (any_pending() && Clock::now() < deadline) {
        if (!device_->handle_events(deadline)) break;
    }
    if (any_pending()) {
        for (auto* slots : {&out_, &in_}) {
            for (auto& slot : *slots) {
                static_cast<void>(slot.transfer.release());
                static_cast<void>(new std::vector<uint8_t>(std::move(slot.bytes)));
            }
        }
        static_cast<void>(device_.release());
    }
    return false;
}

}  // namespace ch341usb
