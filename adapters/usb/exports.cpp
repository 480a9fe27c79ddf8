// The entry points of an adapter library over libusb. Index N names the Nth adapter of the
// driver's in the order of their USB places (by_place), so an index stays with its socket. They
// serialise on one lock, keep at most one open session per index, and drop it on the first
// failure so that the caller's presence check sees the adapter gone and the next
// CH341OpenDevice starts from a known state.
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "AdapterDriver.h"
#include "AdapterSettings.h"
#include "UsbBackend.h"
#include "ch341_api.h"

namespace {

using ch341usb::OpenStatus;
using ch341usb::Session;
using ch341usb::UsbPlug;

constexpr intptr_t kHandle = 1;

// One index: its session, the adapter that was opened for it, the stream mode and the clock.
// Mode and clock are kept across sessions: a reopened chip gets what the caller last set.
struct Slot {
    std::unique_ptr<Session> session;
    UsbPlug plug;
    uint32_t mode = 0;
    uint64_t clock_hz = ch341usb::adapter_driver().clocks_hz.front();
};

struct Adapters {
    std::mutex lock;
    std::unique_ptr<ch341usb::UsbBackend> backend;
    std::map<uint32_t, Slot> slots;
    bool told_no_access = false;
    bool told_serial_mode = false;
};

Adapters& adapters() {
    static Adapters instance;
    return instance;
}

// The program shows nothing of the adapter's trouble, so these go to standard error, once.
void tell_once(bool& told, const char* text) {
    if (told || text == nullptr) return;
    told = true;
    std::fputs(text, stderr);
}

ch341usb::UsbBackend& backend(Adapters& a) {
    if (!a.backend) a.backend = ch341usb::make_usb_backend(ch341usb::adapter_driver().ids);
    return *a.backend;
}

// The slot of an index an adapter can have; none for any other.
Slot* slot(Adapters& a, uint32_t index) { return index < kMostAdapters ? &a.slots[index] : nullptr; }

// Runs `step` on the open session of `index`; a failure drops the session.
template <typename Step>
bool on_session(Adapters& a, uint32_t index, Step step) {
    Slot* s = slot(a, index);
    if (s == nullptr || !s->session) return false;
    if (step(*s->session)) return true;
    s->session.reset();
    return false;
}

// Bits 0-1 of a driven chip select name one of the adapter's select pins.
bool known_chip_select(uint32_t chip_select) {
    return (chip_select & kChipSelectDriven) == 0 || (chip_select & kChipSelectPins) < ch341usb::adapter_driver().chip_selects;
}

// The adapter that `index` names now: the one opened for it, else the index-th by place.
std::optional<UsbPlug> plug_of(Adapters& a, uint32_t index) {
    Slot* s = slot(a, index);
    if (s == nullptr) return std::nullopt;
    if (s->session) return s->plug;
    const auto plugs = ch341usb::by_place(backend(a).list());
    if (index >= plugs.size()) return std::nullopt;
    return plugs[index];
}

}  // namespace

extern "C" {

CH341_EXPORT intptr_t CH341_CALL CH341OpenDevice(uint32_t index) {
    Adapters& a = adapters();
    std::lock_guard guard(a.lock);
    Slot* s = slot(a, index);
    if (s == nullptr) return -1;
    if (s->session) return kHandle;
    const auto listing = backend(a).list();
    const auto plugs = ch341usb::by_place(listing);
    if (index >= plugs.size()) {
        // Only an adapter in its serial (UART) mode is there.
        if (plugs.empty() && listing.serial_mode) tell_once(a.told_serial_mode, ch341usb::adapter_driver().serial_mode_text);
        return -1;
    }
    auto opened = backend(a).open(plugs[index]);
    if (opened.status == OpenStatus::no_access) tell_once(a.told_no_access, ch341usb::adapter_driver().no_access_text);
    if (opened.status != OpenStatus::opened) return -1;
    const auto& driver = ch341usb::adapter_driver();
    auto session = std::make_unique<Session>(std::move(opened.device), driver.pipe, s->clock_hz);
    if (!driver.start(*session, s->mode)) return -1;
    s->session = std::move(session);
    s->plug = plugs[index];
    return kHandle;
}

CH341_EXPORT uint32_t CH341_CALL CH341GetVerIC(uint32_t index) {
    Adapters& a = adapters();
    std::lock_guard guard(a.lock);
    uint32_t version = 0;
    on_session(a, index, [&](Session& s) { return (version = ch341usb::adapter_driver().version(s)) != 0; });
    return version;
}

// A mode the chip cannot do is refused without touching it: that is no lost adapter.
CH341_EXPORT int32_t CH341_CALL CH341SetStream(uint32_t index, uint32_t mode) {
    if ((mode & ch341usb::adapter_driver().refused_modes) != 0) return 0;
    Adapters& a = adapters();
    std::lock_guard guard(a.lock);
    Slot* s = slot(a, index);
    if (s == nullptr) return 0;
    s->mode = mode;
    return on_session(a, index, [&](Session& session) { return ch341usb::adapter_driver().set_stream(session, mode); })
               ? 1
               : 0;
}

// A select pin the adapter does not have is refused like a mode it cannot do.
CH341_EXPORT int32_t CH341_CALL CH341StreamSPI4(uint32_t index, uint32_t chip_select, uint32_t length,
                                                void* buffer) {
    if ((buffer == nullptr && length != 0) || !known_chip_select(chip_select)) return 0;
    Adapters& a = adapters();
    std::lock_guard guard(a.lock);
    return on_session(a, index, [&](Session& s) {
               return length == 0 ||
                      ch341usb::adapter_driver().stream(s, chip_select, std::span(&length, 1), static_cast<uint8_t*>(buffer));
           })
               ? 1
               : 0;
}

// Lengths of none, a transaction of none and a missing buffer are refused as well.
CH341_EXPORT int32_t CH341_CALL NimbrelStreamBatch(uint32_t index, uint32_t chip_select, uint32_t count,
                                                   const uint32_t* lengths, void* buffer) {
    if (!valid_batch_lengths(count, lengths) || (count != 0 && buffer == nullptr) || !known_chip_select(chip_select)) return 0;
    const std::span<const uint32_t> each(lengths, count);
    Adapters& a = adapters();
    std::lock_guard guard(a.lock);
    return on_session(a, index, [&](Session& s) {
               return count == 0 || ch341usb::adapter_driver().stream(s, chip_select, each, static_cast<uint8_t*>(buffer));
           })
               ? 1
               : 0;
}

// The clock is kept for the index and, on an open session, sent at once; a session that fails to
// take it is dropped like after any failed call, and the next open starts at the new clock.
CH341_EXPORT int32_t CH341_CALL NimbrelConfigure(uint32_t index, const char* settings) {
    const auto asked = clock_setting(settings);
    Adapters& a = adapters();
    std::lock_guard guard(a.lock);
    Slot* s = slot(a, index);
    if (s == nullptr || !asked) return 0;
    if (!asked->clock_hz) return 1;
    const auto& driver = ch341usb::adapter_driver();
    s->clock_hz = offered_clock(driver.clocks_hz, *asked->clock_hz);
    if (driver.set_clock != nullptr) {
        on_session(a, index, [&](Session& session) {
            return session.clock_hz == s->clock_hz || driver.set_clock(session, s->clock_hz);
        });
    }
    return 1;
}

CH341_EXPORT int32_t CH341_CALL NimbrelDescribeDevice(uint32_t index, char* buffer, uint32_t size) {
    Adapters& a = adapters();
    std::lock_guard guard(a.lock);
    const auto plug = plug_of(a, index);
    if (!plug) return 0;
    const std::string text = std::string("kind=") + plug->product.kind + "\nport=" + ch341usb::place_text(*plug) + "\n" +
                             (plug->state.empty() ? "" : "state=" + plug->state + "\n") +
                             "spi_clock_hz=" + std::to_string(slot(a, index)->clock_hz) + "\n";
    return put_description(text, buffer, size);
}
}
