// The model chip's USB side: the backend the driver opens in the test build, and its device
// with the chip's bulk endpoints on a Bus and its vendor requests.
#include <algorithm>
#include <thread>

#include "Bus.h"
#include "Model.h"
#include "UsbBackend.h"

namespace usbmodel {

namespace {

using ch341usb::BulkTransfer;

class ModelDevice : public ch341usb::UsbDevice {
public:
    ModelDevice(Model& model, int device)
        : model_(model),
          device_(device),
          endpoints_(model.chip().endpoints()),
          bus_(model.chip(), model.stats(), model.chip().speed(), model.conf().usb_frames, Clock::now()) {}

    std::unique_ptr<BulkTransfer> new_transfer() override { return std::make_unique<ModelTransfer>(); }

    int control_in(uint8_t request, uint8_t* data, uint16_t length) override {
        std::lock_guard guard(model_.lock);
        model_.refresh();
        if (!model_.alive(device_)) return -1;
        ++model_.stats().control_requests;
        const int n = model_.chip().control_in(request, data, length);
        if (n < 0) ++model_.stats().protocol_errors;
        return n;
    }

    bool submit(BulkTransfer& transfer, uint8_t endpoint, uint8_t* data, int length) override {
        std::lock_guard guard(model_.lock);
        model_.refresh();
        if (!model_.alive(device_)) return false;
        auto& t = static_cast<ModelTransfer&>(transfer);
        if (t.state == BulkTransfer::State::pending || (endpoint != endpoints_.out && endpoint != endpoints_.in) ||
            length < 0) {
            ++model_.stats().protocol_errors;
            return false;
        }
        t.data = data;
        t.length = static_cast<size_t>(length);
        t.in = endpoint == endpoints_.in;
        bus_.submit(t, Clock::now());
        return true;
    }

    void cancel(BulkTransfer& transfer) override {
        std::lock_guard guard(model_.lock);
        bus_.cancel(static_cast<ModelTransfer&>(transfer));
    }

    // Without timing everything the chip can do happens at once. An IN that nothing queued can
    // ever answer fails at once, rather than after the second a real host would wait.
    bool handle_events(ch341usb::Clock::time_point deadline) override {
        std::unique_lock guard(model_.lock);
        for (;;) {
            model_.refresh();
            const auto now = Clock::now();
            int finished = model_.alive(device_) ? bus_.advance(now) : bus_.fail_all();
            if (finished == 0) finished = bus_.fail_unanswerable();
            model_.write_through();
            const auto next = bus_.next_event();
            if (finished > 0 || !next || now >= deadline) return true;
            guard.unlock();
            std::this_thread::sleep_until(std::min(*next, deadline));
            guard.lock();
        }
    }

private:
    Model& model_;
    int device_;
    Endpoints endpoints_;
    Bus bus_;
};

class ModelBackend : public ch341usb::UsbBackend {
public:
    ch341usb::OpenResult open_first() override { return open(); }

    static ch341usb::OpenResult open() {
        using ch341usb::OpenStatus;
        Model& model = Model::instance();
        std::lock_guard guard(model.lock);
        model.refresh();
        model.write_through();
        if (!model.present()) return {OpenStatus::absent, nullptr};
        const OpenStatus strapped = model.chip().strapping();
        if (strapped != OpenStatus::opened) return {strapped, nullptr};
        if (!model.conf().access) return {OpenStatus::no_access, nullptr};
        return {OpenStatus::opened, std::make_unique<ModelDevice>(model, model.device())};
    }
};

}  // namespace

std::vector<Event> events() {
    Model& model = Model::instance();
    std::lock_guard guard(model.lock);
    return model.events();
}

Stats stats() {
    Model& model = Model::instance();
    std::lock_guard guard(model.lock);
    return model.stats_now();
}

void clear_records() {
    Model& model = Model::instance();
    std::lock_guard guard(model.lock);
    model.clear_records();
}

std::unique_ptr<ch341usb::UsbDevice> open_device() { return std::move(ModelBackend::open().device); }

}  // namespace usbmodel

namespace ch341usb {

std::unique_ptr<UsbBackend> make_usb_backend() { return std::make_unique<usbmodel::ModelBackend>(); }

}  // namespace ch341usb
