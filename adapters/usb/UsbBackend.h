// The one door between an adapter driver (CH341A, CH347) and USB. A driver speaks to an opened
// adapter only through these calls; the product puts libusb behind them, and a test build can put
// a model of the chip there instead (the backend is chosen at link time by make_usb_backend).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ch341usb {

using Clock = std::chrono::steady_clock;

// One bulk transfer slot. The driver fills in what to send or how much to receive, submits it,
// and reads the outcome once handle_events has moved it out of `pending`.
class BulkTransfer {
public:
    enum class State { idle, pending, completed, failed };

    virtual ~BulkTransfer() = default;

    State state = State::idle;
    int actual_length = 0;  // bytes moved, valid once completed
};

// An adapter that is open with its vendor interface claimed.
class UsbDevice {
public:
    virtual ~UsbDevice() = default;

    // A transfer slot of this device; it must not be destroyed while pending.
    virtual std::unique_ptr<BulkTransfer> new_transfer() = 0;

    // Control request to the device, device to host, value and index 0, of the request type's
    // kind (vendor or standard). Bytes received, or -1 on any failure.
    virtual int control_in(uint8_t request_type, uint8_t request, uint8_t* data, uint16_t length) = 0;

    // Queues `length` bytes at `data` (kept alive by the caller until the transfer is no longer
    // pending) on `endpoint`; false when it could not be queued, the slot then stays idle.
    virtual bool submit(BulkTransfer& transfer, uint8_t endpoint, uint8_t* data, int length) = 0;

    // Asks a pending transfer to end; it leaves `pending` through a later handle_events.
    virtual void cancel(BulkTransfer& transfer) = 0;

    // Delivers completions, waiting at most until `deadline` for the first one. False when the
    // event handling itself failed.
    virtual bool handle_events(Clock::time_point deadline) = 0;
};

enum class OpenStatus {
    opened,       // the device is open and claimed
    absent,       // no adapter in its SPI mode on the bus
    no_access,    // the adapter is there but the user may not open it
    failed,       // it is there but could not be opened or claimed
};

struct OpenResult {
    OpenStatus status = OpenStatus::absent;
    std::unique_ptr<UsbDevice> device;  // set only with OpenStatus::opened
};

// bmRequestType of a control request from the device to the host.
constexpr uint8_t kRequestVendorIn = 0xC0;
constexpr uint8_t kRequestStandardIn = 0x80;

// A product of the adapter's maker in its SPI mode, with the interface its SPI endpoints are on
// and the chip's name.
struct UsbProduct {
    uint16_t product = 0;
    int interface = 0;
    const char* kind = "";
};

// Which devices a driver opens, and the one it recognises in a mode it cannot use.
struct UsbIds {
    uint16_t vendor = 0;
    std::vector<UsbProduct> spi;
    std::optional<uint16_t> serial_mode;
};

// An adapter in its SPI mode where it sits: the bus number and the hub ports from the root hub
// down to it. The same socket gives the same place across replugs and reboots.
struct UsbPlug {
    int bus = 0;
    std::vector<int> ports;
    UsbProduct product;
    std::string state;  // a test build's chip model: the state folder it keeps the adapter in
};

// What a look at the bus finds of the driver's devices, in the host's order.
struct UsbListing {
    std::vector<UsbPlug> spi;
    bool serial_mode = false;  // a device of the driver's in a mode without SPI is there as well
};

class UsbBackend {
public:
    virtual ~UsbBackend() = default;

    virtual UsbListing list() = 0;
    // Opens the adapter at `plug`'s place, if it is still there: detaches a kernel driver bound
    // to its interface, then claims that interface.
    virtual OpenResult open(const UsbPlug& plug) = 0;
};

// The adapters of `listing` in the order of their places: by bus, then port by port. An index
// into this order names a socket, whatever order the host enumerated them in.
std::vector<UsbPlug> by_place(UsbListing listing);
// "1-1.4": bus 1, port 1 of the root hub, port 4 of the hub there.
std::string place_text(const UsbPlug& plug);
bool same_place(const UsbPlug& a, const UsbPlug& b);

// The backend the four exported functions use, made on first use and kept for the run.
std::unique_ptr<UsbBackend> make_usb_backend(const UsbIds& ids);

}  // namespace ch341usb
