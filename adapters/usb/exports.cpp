// The four entry points of an adapter library over libusb. They serialise on one lock, keep at
// most one open session, and drop it on the first failure so that the caller's presence check
// sees the adapter gone and the next CH341OpenDevice starts from a known state.
#include <cstdio>
#include <memory>
#include <mutex>

#include "AdapterDriver.h"
#include "UsbBackend.h"
#include "ch341_api.h"

namespace {

using ch341usb::kChipSelectDriven;
using ch341usb::OpenStatus;
using ch341usb::Session;

constexpr intptr_t kHandle = 1;

struct Adapter {
    std::mutex lock;
    std::unique_ptr<ch341usb::UsbBackend> backend;
    std::unique_ptr<Session> session;
    uint32_t mode = 0;  // kept across sessions: a reopened chip gets the mode the caller last set
    bool told_no_access = false;
    bool told_serial_mode = false;
};

Adapter& adapter() {
    static Adapter instance;
    return instance;
}

// The program shows nothing of the adapter's trouble, so these go to standard error, once.
void tell_once(bool& told, const char* text) {
    if (told || text == nullptr) return;
    told = true;
    std::fputs(text, stderr);
}

void report(Adapter& a, OpenStatus status) {
    const auto& driver = ch341usb::adapter_driver();
    if (status == OpenStatus::no_access) tell_once(a.told_no_access, driver.no_access_text);
    if (status == OpenStatus::serial_mode) tell_once(a.told_serial_mode, driver.serial_mode_text);
}

// Runs `step` on the open session; a failure drops the session.
template <typename Step>
bool on_session(Adapter& a, Step step) {
    if (!a.session) return false;
    if (step(*a.session)) return true;
    a.session.reset();
    return false;
}

}  // namespace

extern "C" {

CH341_EXPORT intptr_t CH341_CALL CH341OpenDevice(uint32_t index) {
    if (index != 0) return -1;
    Adapter& a = adapter();
    std::lock_guard guard(a.lock);
    if (a.session) return kHandle;
    const auto& driver = ch341usb::adapter_driver();
    if (!a.backend) a.backend = ch341usb::make_usb_backend(driver.ids);
    auto opened = a.backend->open_first();
    report(a, opened.status);
    if (opened.status != OpenStatus::opened) return -1;
    auto session = std::make_unique<Session>(std::move(opened.device), driver.pipe);
    if (!driver.start(*session, a.mode)) return -1;
    a.session = std::move(session);
    return kHandle;
}

CH341_EXPORT uint32_t CH341_CALL CH341GetVerIC(uint32_t index) {
    if (index != 0) return 0;
    Adapter& a = adapter();
    std::lock_guard guard(a.lock);
    uint32_t version = 0;
    on_session(a, [&](Session& s) { return (version = ch341usb::adapter_driver().version(s)) != 0; });
    return version;
}

// A mode the chip cannot do is refused without touching it: that is no lost adapter.
CH341_EXPORT int32_t CH341_CALL CH341SetStream(uint32_t index, uint32_t mode) {
    if (index != 0 || (mode & ch341usb::adapter_driver().refused_modes) != 0) return 0;
    Adapter& a = adapter();
    std::lock_guard guard(a.lock);
    a.mode = mode;
    return on_session(a, [&](Session& s) { return ch341usb::adapter_driver().set_stream(s, mode); }) ? 1 : 0;
}

CH341_EXPORT int32_t CH341_CALL CH341StreamSPI4(uint32_t index, uint32_t chip_select, uint32_t length,
                                                void* buffer) {
    if (index != 0 || (buffer == nullptr && length != 0)) return 0;
    // A select pin the adapter does not have is refused the same way.
    if ((chip_select & kChipSelectDriven) != 0 && (chip_select & 3) >= ch341usb::adapter_driver().chip_selects)
        return 0;
    Adapter& a = adapter();
    std::lock_guard guard(a.lock);
    return on_session(a, [&](Session& s) {
               return ch341usb::adapter_driver().stream_spi4(s, chip_select, length, static_cast<uint8_t*>(buffer));
           })
               ? 1
               : 0;
}
}
