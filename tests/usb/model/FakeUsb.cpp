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

    int control_in(uint8_t type, uint8_t request, uint8_t* data, uint16_t length) override {
        std::lock_guard guard(model_.lock);
        model_.refresh();
        if (!model_.alive(device_)) return -1;
        const int n = model_.chip().control_in(type, request, data, length);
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

// Opens the chip as libusb would for a driver looking for `ids`: a driver that names another
// product does not see it, one that names the wrong interface cannot claim it.
class ModelBackend : public ch341usb::UsbBackend {
public:
    explicit ModelBackend(ch341usb::UsbIds ids) : ids_(std::move(ids)) {}

    ch341usb::OpenResult open_first() override {
        using ch341usb::OpenStatus;
        Model& model = Model::instance();
        std::lock_guard guard(model.lock);
        model.refresh();
        model.write_through();
        const Identity chip = model.chip().identity();
        if (!model.present() || chip.vendor != ids_.vendor) return {OpenStatus::absent, nullptr};
        if (!chip.spi) return {ids_.serial_mode == chip.product ? OpenStatus::serial_mode : OpenStatus::absent, nullptr};
        const auto named = std::find_if(ids_.spi.begin(), ids_.spi.end(),
                                        [&](const ch341usb::UsbProduct& p) { return p.product == chip.product; });
        if (named == ids_.spi.end()) return {OpenStatus::absent, nullptr};
        if (!model.conf().access) return {OpenStatus::no_access, nullptr};
        if (named->interface != chip.interface) return {OpenStatus::failed, nullptr};
        return {OpenStatus::opened, std::make_unique<ModelDevice>(model, model.device())};
    }

private:
    ch341usb::UsbIds ids_;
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

std::unique_ptr<ch341usb::UsbDevice> open_device() {
    Identity chip;
    {
        Model& model = Model::instance();
        std::lock_guard guard(model.lock);
        model.refresh();
        chip = model.chip().identity();
    }
    return std::move(ModelBackend({chip.vendor, {{chip.product, chip.interface}}, std::nullopt}).open_first().device);
}

}  // namespace usbmodel

namespace ch341usb {

std::unique_ptr<UsbBackend> make_usb_backend(const UsbIds& ids) { return std::make_unique<usbmodel::ModelBackend>(ids); }

}  // namespace ch341usb
