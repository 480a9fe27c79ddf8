// The product's USB backend: libusb-1.0, asynchronous bulk transfers on one context, for the
// devices the driver names.
#include <libusb.h>

#include <algorithm>
#include <array>
#include <memory>

#include "UsbBackend.h"

namespace ch341usb {

namespace {

// Every transfer, control or bulk, is given up after this long.
constexpr unsigned kTransferTimeoutMs = 1000;

struct ContextDeleter {
    void operator()(libusb_context* context) const { libusb_exit(context); }
};
struct HandleDeleter {
    void operator()(libusb_device_handle* handle) const { libusb_close(handle); }
};
struct TransferDeleter {
    void operator()(libusb_transfer* transfer) const { libusb_free_transfer(transfer); }
};
// The 1 also drops the list's reference on each device. A device that was opened survives this,
// because its handle holds a reference of its own.
struct DeviceListDeleter {
    void operator()(libusb_device** list) const { libusb_free_device_list(list, 1); }
};
using Context = std::unique_ptr<libusb_context, ContextDeleter>;
using Handle = std::unique_ptr<libusb_device_handle, HandleDeleter>;

// Submit makes the transfer pending, on_done makes it completed or failed, and the session sets a
// completed one back to idle before reusing it. While it is pending, libusb holds a raw pointer to
// this object, so it must be neither freed nor moved.
class LibusbTransfer : public BulkTransfer {
public:
    // Bulk transfers need no isochronous packet descriptors, hence 0. A failed allocation leaves a
    // null pointer, which submit checks for.
    LibusbTransfer() : transfer_(libusb_alloc_transfer(0)) {}
    libusb_transfer* get() const { return transfer_.get(); }

    // Called by libusb while events are being handled. A time-out, a stall and a cancellation all
    // end as failed. A short read still counts as completed, so the reader has to compare
    // actual_length with what it expected.
    static void LIBUSB_CALL on_done(libusb_transfer* transfer) {
        auto* self = static_cast<LibusbTransfer*>(transfer->user_data);
        self->actual_length = transfer->actual_length;
        self->state = transfer->status == LIBUSB_TRANSFER_COMPLETED ? State::completed : State::failed;
    }

private:
    std::unique_ptr<libusb_transfer, TransferDeleter> transfer_;
};

class LibusbDevice : public UsbDevice {
public:
    // The context is borrowed: it must outlive this device, because event handling and closing the
    // handle still use it.
    LibusbDevice(libusb_context* context, Handle handle, int interface)
        : context_(context), handle_(std::move(handle)), interface_(interface) {}
    // The interface is released here, before the handle_ member is destroyed and closes the
    // device.
    ~LibusbDevice() override { libusb_release_interface(handle_.get(), interface_); }

    std::unique_ptr<BulkTransfer> new_transfer() override { return std::make_unique<LibusbTransfer>(); }

    int control_in(uint8_t request_type, uint8_t request, uint8_t* data, uint16_t length) override {
        const int n = libusb_control_transfer(handle_.get(), request_type, request, 0, 0, data, length, kTransferTimeoutMs);
        return n < 0 ? -1 : n;
    }

    // The transfer keeps only the pointer to `data`, so the buffer must stay in place until the
    // transfer is no longer pending.
    bool submit(BulkTransfer& transfer, uint8_t endpoint, uint8_t* data, int length) override {
        auto& t = static_cast<LibusbTransfer&>(transfer);
        if (t.get() == nullptr) return false;
        libusb_fill_bulk_transfer(t.get(), handle_.get(), endpoint, data, length, &LibusbTransfer::on_done, &t,
                                  kTransferTimeoutMs);
        // Set before submission, so that a completion can't be overwritten with pending
        // afterwards.
        t.state = BulkTransfer::State::pending;
        t.actual_length = 0;
        if (libusb_submit_transfer(t.get()) == 0) return true;
        // No callback follows a refused submission; left pending, the transfer would be waited for
        // in vain.
        t.state = BulkTransfer::State::idle;
        return false;
    }

    // Only asks for cancellation. The transfer stays pending until on_done has run, so the caller
    // must go on handling events.
    void cancel(BulkTransfer& transfer) override {
        libusb_cancel_transfer(static_cast<LibusbTransfer&>(transfer).get());
    }

    bool handle_events(Clock::time_point deadline) override {
        // A deadline already past becomes a zero wait, which handles what is ready and returns.
        // With 1.25 s left, us is 1250000, split into 1 s and 250000 us.
        const auto left = std::max(Clock::duration::zero(), deadline - Clock::now());
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
        timeval tv{};
        tv.tv_sec = static_cast<decltype(tv.tv_sec)>(us / 1000000);
        tv.tv_usec = static_cast<decltype(tv.tv_usec)>(us % 1000000);
        const int r = libusb_handle_events_timeout_completed(context_, &tv, nullptr);
        // True also covers a wait that ran out or was cut short by a signal, so it doesn't mean
        // that a transfer finished; callers look at the states.
        return r == 0 || r == LIBUSB_ERROR_INTERRUPTED;
    }

private:
    libusb_context* context_;
    Handle handle_;
    int interface_;
};

using DeviceList = std::unique_ptr<libusb_device*, DeviceListDeleter>;

UsbPlug plug_of(libusb_device* device, const UsbProduct& product) {
    // USB nests seven tiers deep at most.
    std::array<uint8_t, 7> numbers{};
    const int count = libusb_get_port_numbers(device, numbers.data(), static_cast<int>(numbers.size()));
    UsbPlug plug{libusb_get_bus_number(device), {}, product, {}};
    // On an error count is negative and the loop doesn't run, leaving the port path empty.
    for (int i = 0; i < count; ++i) plug.ports.push_back(numbers[static_cast<size_t>(i)]);
    return plug;
}

class LibusbBackend : public UsbBackend {
public:
    explicit LibusbBackend(UsbIds ids) : ids_(std::move(ids)) {}

    UsbListing list() override {
        UsbListing listing;
        each_device([&](libusb_device* device, const libusb_device_descriptor& descriptor) {
            if (descriptor.idProduct == ids_.serial_mode) listing.serial_mode = true;
            for (const UsbProduct& product : ids_.spi) {
                if (descriptor.idProduct == product.product) listing.spi.push_back(plug_of(device, product));
            }
            // Never stops the walk, so several adapters are all listed.
            return false;
        });
        return listing;
    }

    // Looks the plug up again in a fresh device list, by product and place, so an adapter
    // unplugged since list() is simply not found and the result keeps its defaults.
    OpenResult open(const UsbPlug& plug) override {
        OpenResult result;
        each_device([&](libusb_device* device, const libusb_device_descriptor& descriptor) {
            if (descriptor.idProduct != plug.product.product || !same_place(plug_of(device, plug.product), plug)) return false;
            result = open_device(device, plug.product.interface);
            // Ends the walk at the matching device, even when opening it failed.
            return true;
        });
        return result;
    }

private:
    // Calls `visit` with each device of the driver's vendor until it returns true.
    template <typename Visit>
    void each_device(Visit visit) {
        // Made on first use rather than at load, and tried again while it fails, so that a
        // machine without USB support loads the library and simply reports no adapter.
        if (!context_) {
            libusb_context* context = nullptr;
            if (libusb_init(&context) != 0) return;
            context_.reset(context);
        }
        libusb_device** raw = nullptr;
        const ssize_t count = libusb_get_device_list(context_.get(), &raw);
        if (count < 0) return;
        // Frees the list on every way out, including the early return once a visit is satisfied.
        const DeviceList list(raw);
        for (ssize_t i = 0; i < count; ++i) {
            libusb_device_descriptor descriptor{};
            if (libusb_get_device_descriptor(list.get()[i], &descriptor) != 0) continue;
            if (descriptor.idVendor == ids_.vendor && visit(list.get()[i], descriptor)) return;
        }
    }

    OpenResult open_device(libusb_device* device, int interface) {
        libusb_device_handle* raw = nullptr;
        const int r = libusb_open(device, &raw);
        if (r == LIBUSB_ERROR_ACCESS) return {OpenStatus::no_access, nullptr};
        if (r != 0) return {OpenStatus::failed, nullptr};
        // From here on each early return closes the device.
        Handle handle(raw);
        // Only 1 means that a kernel driver holds the interface, which would make the claim fail.
        // Errors, such as a platform without this query, fall through and the claim decides.
        if (libusb_kernel_driver_active(handle.get(), interface) == 1 &&
            libusb_detach_kernel_driver(handle.get(), interface) != 0)
            return {OpenStatus::failed, nullptr};
        const int claimed = libusb_claim_interface(handle.get(), interface);
        if (claimed == LIBUSB_ERROR_ACCESS) return {OpenStatus::no_access, nullptr};
        if (claimed != 0) return {OpenStatus::failed, nullptr};
        // The claimed interface passes to the LibusbDevice, whose destructor gives it back. The
        // context exists by now, since each_device made it before visiting.
        return {OpenStatus::opened, std::make_unique<LibusbDevice>(context_.get(), std::move(handle), interface)};
    }

    UsbIds ids_;
    Context context_;
};

}  // namespace

std::unique_ptr<UsbBackend> make_usb_backend(const UsbIds& ids) { return std::make_unique<LibusbBackend>(ids); }

}  // namespace ch341usb
