// The model chip's USB side: the backend the driver opens in the test build, and its device
// with bulk queues on 0x02 and 0x82 and the version request.
#include <algorithm>
#include <deque>

#include "FakeChip.h"
#include "UsbBackend.h"

namespace fakech341 {

namespace {

constexpr uint8_t kEndpointOut = 0x02;
constexpr uint8_t kEndpointIn = 0x82;
constexpr uint8_t kRequestVersion = 0x5F;
constexpr uint8_t kVersion = 0x30;

// Remembers the caller's buffer between submit() and handle_events(). The buffer isn't copied, so
// it must stay valid until the transfer is no longer pending.
class FakeTransfer : public ch341usb::BulkTransfer {
public:
    uint8_t* data = nullptr;
    int length = 0;
};

using ch341usb::BulkTransfer;

// One opened handle on the chip. Transfers wait in its queues until handle_events() settles them;
// the queues hold bare pointers, so a transfer must outlive its stay there. Each override that
// touches the chip takes its lock.
class FakeDevice : public ch341usb::UsbDevice {
public:
    FakeDevice(FakeCh341::Impl& chip, int generation) : chip_(chip), generation_(generation) {}

    std::unique_ptr<BulkTransfer> new_transfer() override { return std::make_unique<FakeTransfer>(); }

    int control_in(uint8_t request, uint8_t* data, uint16_t length) override {
        std::lock_guard guard(chip_.lock);
        // A dead handle fails without being counted, so the statistics show only requests that
        // reached the chip.
        if (!chip_.alive(generation_)) return -1;
        ++chip_.stats.control_requests;
        if (request != kRequestVersion || length < 2) {
            ++chip_.stats.protocol_errors;
            return -1;
        }
        data[0] = kVersion;
        data[1] = 0;
        return 2;
    }

    bool submit(BulkTransfer& transfer, uint8_t endpoint, uint8_t* data, int length) override {
        std::lock_guard guard(chip_.lock);
        if (!chip_.alive(generation_)) return false;
        auto& t = static_cast<FakeTransfer&>(transfer);
        // A transfer still pending sits in a queue already; taking it again would put the same
        // pointer there twice.
        if (t.state == BulkTransfer::State::pending || (endpoint != kEndpointOut && endpoint != kEndpointIn)) {
            ++chip_.stats.protocol_errors;
            return false;
        }
        t.data = data;
        t.length = length;
        t.actual_length = 0;
        t.state = BulkTransfer::State::pending;
        (endpoint == kEndpointOut ? out_ : in_).push_back(&t);
        // Measured after the push, so it includes this transfer; OUT transfers leave the figure
        // unchanged.
        chip_.stats.max_in_flight = std::max(chip_.stats.max_in_flight, static_cast<int>(in_.size()));
        return true;
    }

    // Only moves the transfer aside: it stays pending until the next handle_events() marks it
    // failed. One that is in neither queue, because it has finished or was cancelled before, is
    // left as it is.
    void cancel(BulkTransfer& transfer) override {
        std::lock_guard guard(chip_.lock);
        for (auto* queue : {&out_, &in_}) {
            const auto found = std::find(queue->begin(), queue->end(), &transfer);
            if (found == queue->end()) continue;
            queue->erase(found);
            cancelled_.push_back(static_cast<FakeTransfer*>(&transfer));
        }
    }

    // Everything the chip can do now happens at once; an IN that nothing queued can ever
    // answer is timed out here rather than after the second a real host would wait.
    bool handle_events(ch341usb::Clock::time_point) override {
        std::lock_guard guard(chip_.lock);
        finish(cancelled_, BulkTransfer::State::failed);
        // OUTs run before any IN is served, since they produce the answers. The handle is checked
        // each round because an SPI packet can trigger the planned unplugging.
        while (!out_.empty() && chip_.alive(generation_)) {
            FakeTransfer* t = out_.front();
            out_.pop_front();
            const bool done = chip_.run_out(t->data, static_cast<size_t>(t->length));
            // A transfer cut short by the unplugging reports 0 bytes, even if some of its packets
            // were carried out.
            t->actual_length = done ? t->length : 0;
            t->state = done ? BulkTransfer::State::completed : BulkTransfer::State::failed;
            ++chip_.stats.out_transfers;
        }
        // Whatever is still queued in either direction fails together once the adapter is gone.
        if (!chip_.alive(generation_)) {
            finish(out_, BulkTransfer::State::failed);
            finish(in_, BulkTransfer::State::failed);
            return true;
        }
        // The oldest IN gets the oldest answer. Answers left over stay with the chip for an IN
        // submitted later.
        while (!in_.empty() && !chip_.answers.empty()) {
            FakeTransfer* t = in_.front();
            in_.pop_front();
            const std::vector<uint8_t> answer = std::move(chip_.answers.front());
            chip_.answers.pop_front();
            // A 31-byte answer for a 16-byte IN fails that IN with nothing copied. The answer is
            // already off the queue, so the next IN gets the following one.
            if (answer.size() > static_cast<size_t>(t->length)) {
                t->state = BulkTransfer::State::failed;  // overflow
                continue;
            }
            std::copy(answer.begin(), answer.end(), t->data);
            t->actual_length = static_cast<int>(answer.size());
            t->state = BulkTransfer::State::completed;
            ++chip_.stats.in_transfers;
        }
        // Here the answers have run out and no OUT is left to make more, so each remaining IN
        // counts as an error and fails.
        if (!in_.empty()) {
            chip_.stats.protocol_errors += static_cast<long>(in_.size());
            finish(in_, BulkTransfer::State::failed);
        }
        return true;
    }

private:
    static void finish(std::deque<FakeTransfer*>& queue, BulkTransfer::State state) {
        for (auto* t : queue) t->state = state;
        queue.clear();
    }

    FakeCh341::Impl& chip_;
    int generation_;
    std::deque<FakeTransfer*> out_;
    std::deque<FakeTransfer*> in_;
    std::deque<FakeTransfer*> cancelled_;
};

class FakeBackend : public ch341usb::UsbBackend {
public:
    explicit FakeBackend(FakeCh341::Impl& chip) : chip_(chip) {}

    ch341usb::OpenResult open_first() override {
        using ch341usb::OpenStatus;
        std::lock_guard guard(chip_.lock);
        // The order sets which state wins: an unplugged adapter is absent whatever else is set,
        // and serial mode is reported before denied access. These flags are read only here, so
        // changing them doesn't affect a device already open.
        if (!chip_.plugged) return {OpenStatus::absent, nullptr};
        if (chip_.serial_mode) return {OpenStatus::serial_mode, nullptr};
        if (chip_.access_denied) return {OpenStatus::no_access, nullptr};
        // The device keeps the generation of this moment, which ties it to the current plug-in.
        return {OpenStatus::opened, std::make_unique<FakeDevice>(chip_, chip_.generation)};
    }

private:
    FakeCh341::Impl& chip_;
};

}  // namespace

}  // namespace fakech341

namespace ch341usb {

// Each backend refers to the one chip of the process, so what a test sets through instance() is
// what the driver meets.
std::unique_ptr<UsbBackend> make_usb_backend() {
    return std::make_unique<fakech341::FakeBackend>(fakech341::FakeCh341::instance().impl());
}

}  // namespace ch341usb
