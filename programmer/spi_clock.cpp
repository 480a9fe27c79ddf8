#include "spi_clock.h"

#include <atomic>

#include "AdapterLibrary.h"
#include "Log.h"
#include "ch341_wrapper.h"

namespace {

// Asked for to mean "the fastest you offer": far above any SPI clock.
constexpr long long kFastestAsked = 1'000'000'000;

// Sets the clock the library is asked for and takes the one it chose from its description.
long long set_clock(ch341_class& dev, long long hz) {
    std::string error;
    if (!configure_adapter(*dev.dll, dev.iIndex, "spi_clock_hz=" + std::to_string(hz), error)) {
        log_warn("the SPI clock cannot be set: %s", error.c_str());
        return 0;
    }
    const auto description = describe_adapter(*dev.dll, dev.iIndex);
    const long long now = description ? description->spi_clock_hz : 0;
    dev.spi_clock_hz.store(now, std::memory_order_relaxed);
    return now;
}

bool settable(const ch341_class& dev) { return !dev.spi_clock_fixed() && dev.dll && dev.dll->configure != nullptr; }

}  // namespace

std::string spi_clock_text(long long hz) {
    if (hz <= 0) return "unknown";
    return format_text("%g MHz", static_cast<double>(hz) / 1e6);
}

bool spi_fast_read(const ch341_class& dev) { return dev.spi_clock_hz.load(std::memory_order_relaxed) > kPlainReadMaxHz; }

void spi_clock_opened(ch341_class& dev) {
    dev.spi_clock_stepped = false;
    dev.spi_clock_floor_hz = 0;
    const long long top = dev.spi_clock_hz.load(std::memory_order_relaxed);
    if (!settable(dev) || top <= 0) return;
    const long long below = set_clock(dev, top / 2);
    if (below > 0 && below < top) {
        set_clock(dev, top);
    } else {
        dev.spi_clock_floor_hz = top;
    }
}

bool spi_clock_can_step(const ch341_class& dev) {
    const long long now = dev.spi_clock_hz.load(std::memory_order_relaxed);
    return settable(dev) && now > 0 && now != dev.spi_clock_floor_hz;
}

bool spi_clock_step_down(ch341_class& dev, const std::string& why) {
    if (!spi_clock_can_step(dev)) return false;
    const long long was = dev.spi_clock_hz.load(std::memory_order_relaxed);
    const long long now = set_clock(dev, was / 2);
    if (now <= 0 || now >= was) {
        // The slowest rung (or the only one, a CH341A's): nothing below it to try.
        if (now > 0 && now != was) set_clock(dev, was);
        dev.spi_clock_floor_hz = was;
        return false;
    }
    dev.spi_clock_stepped = true;
    log_warn("SPI clock %s -> %s: %s", spi_clock_text(was).c_str(), spi_clock_text(now).c_str(), why.c_str());
    return true;
}

void spi_clock_reset(ch341_class& dev) {
    if (!dev.spi_clock_stepped || !settable(dev)) return;
    dev.spi_clock_stepped = false;
    dev.spi_clock_floor_hz = 0;
    const long long was = dev.spi_clock_hz.load(std::memory_order_relaxed);
    const long long now = set_clock(dev, kFastestAsked);
    if (now != was) log_info("SPI clock %s -> %s for the next clip", spi_clock_text(was).c_str(), spi_clock_text(now).c_str());
}
