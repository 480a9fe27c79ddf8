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
        std::lock_guard guard(Model::lock());
        model_.refresh();
        if (!model_.alive(device_)) return -1;
        const int n = model_.chip().control_in(type, request, data, length);
        if (n < 0) ++model_.stats().protocol_errors;
        return n;
    }

    bool submit(BulkTransfer& transfer, uint8_t endpoint, uint8_t* data, int length) override {
        std::lock_guard guard(Model::lock());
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
        std::lock_guard guard(Model::lock());
        bus_.cancel(static_cast<ModelTransfer&>(transfer));
    }

    // Without timing everything the chip can do happens at once. An IN that nothing queued can
    // ever answer fails at once, rather than after the second a real host would wait.
    bool handle_events(ch341usb::Clock::time_point deadline) override {
        std::unique_lock guard(Model::lock());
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

// The model's chip as a plug of `product` at the model's place, in its state folder as the
// simulated adapter names it (canonical): two tests' chips at one USB place are two adapters.
ch341usb::UsbPlug plug_of(const Model& model, const ch341usb::UsbProduct& product) {
    const simstate::UsbPort port = model.port();
    std::error_code error;
    const std::filesystem::path real = std::filesystem::canonical(model.folder(), error);
    return {port.bus, port.ports, product, (error ? model.folder() : real).string()};
}

// The models' chips as libusb shows them to a driver looking for `ids`: a driver that names
// another product does not see it, one that names the wrong interface cannot claim it. The host
// lists them by when they were plugged in, not by their places: here the last slot comes first.
class ModelBackend : public ch341usb::UsbBackend {
public:
    explicit ModelBackend(ch341usb::UsbIds ids) : ids_(std::move(ids)) {}

    ch341usb::UsbListing list() override {
        std::lock_guard guard(Model::lock());
        ch341usb::UsbListing listing;
        for (unsigned k = Model::slots(); k-- > 0;) {
            Model& model = Model::slot(k);
            model.look();
            if (!model.present()) continue;
            const Identity chip = model.chip().identity();
            if (chip.vendor != ids_.vendor) continue;
            if (!chip.spi) {
                listing.serial_mode = listing.serial_mode || ids_.serial_mode == chip.product;
                continue;
            }
            if (const auto* named = product(chip.product)) listing.spi.push_back(plug_of(model, *named));
        }
        return listing;
    }

    ch341usb::OpenResult open(const ch341usb::UsbPlug& plug) override {
        using ch341usb::OpenStatus;
        std::lock_guard guard(Model::lock());
        for (unsigned k = 0; k < Model::slots(); ++k) {
            Model& model = Model::slot(k);
            model.look();
            const Identity chip = model.chip().identity();
            if (!model.present() || !ch341usb::same_place(plug_of(model, plug.product), plug) ||
                chip.vendor != ids_.vendor || !chip.spi || chip.product != plug.product.product)
                continue;
            model.refresh();
            model.write_through();
            if (!model.conf().access) return {OpenStatus::no_access, nullptr};
            if (plug.product.interface != chip.interface) return {OpenStatus::failed, nullptr};
            return {OpenStatus::opened, std::make_unique<ModelDevice>(model, model.device())};
        }
        return {OpenStatus::absent, nullptr};
    }

private:
    const ch341usb::UsbProduct* product(uint16_t id) const {
        const auto named = std::find_if(ids_.spi.begin(), ids_.spi.end(),
                                        [&](const ch341usb::UsbProduct& p) { return p.product == id; });
        return named == ids_.spi.end() ? nullptr : &*named;
    }

    ch341usb::UsbIds ids_;
};

}  // namespace

std::vector<Event> events() {
    std::lock_guard guard(Model::lock());
    return Model::slot(0).events();
}

Stats stats() {
    std::lock_guard guard(Model::lock());
    return Model::slot(0).stats_now();
}

void clear_records() {
    std::lock_guard guard(Model::lock());
    Model::slot(0).clear_records();
}

std::unique_ptr<ch341usb::UsbDevice> open_device() {
    Identity chip;
    ch341usb::UsbPlug plug;
    {
        std::lock_guard guard(Model::lock());
        Model& model = Model::slot(0);
        model.refresh();
        chip = model.chip().identity();
        plug = plug_of(model, {chip.product, chip.interface, ""});
    }
    return std::move(ModelBackend({chip.vendor, {plug.product}, std::nullopt}).open(plug).device);
}

}  // namespace usbmodel

namespace ch341usb {

std::unique_ptr<UsbBackend> make_usb_backend(const UsbIds& ids) { return std::make_unique<usbmodel::ModelBackend>(ids); }

}  // namespace ch341usb
