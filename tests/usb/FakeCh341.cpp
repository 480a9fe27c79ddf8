/*
 * Plays the adapter in memory: OUT transfers are cut into packets, pin streams move the modelled
 * pins, and SPI packets exchange bytes with the flash model and queue one answer each for the USB
 * side to hand out. The pins set by earlier packets decide whether SPI data reaches the flash, so
 * packet order matters. The decoder methods of Impl take no lock and expect the caller to hold it,
 * while the FakeCh341 methods that touch the state lock it themselves.
 */
#include <algorithm>

#include "FakeChip.h"

namespace fakech341 {

namespace {

constexpr size_t kPacket = 32;

// Pins: D0 is the flash's chip select (low active), D3 clock, D5 data to the flash, D7 data
// from it. D1 and D2 go nowhere on this clip.
constexpr uint8_t kD0 = 0x01;
constexpr uint8_t kClockAndDataOut = 0x08 | 0x20;

// Bit 0 moves to bit 7 and so on, so 0x9F becomes 0xF9. Applying it twice gives the byte back,
// which lets spi() use it in both directions.
uint8_t reversed(uint8_t b) {
    uint8_t r = 0;
    for (int bit = 0; bit < 8; ++bit) r = static_cast<uint8_t>(r | (((b >> bit) & 1) << (7 - bit)));
    return r;
}

}  // namespace

void FakeCh341::Impl::power_on() {
    // Devices opened before this carry the older number and fail alive() from now on, even though
    // the adapter is plugged in again.
    ++generation;
    plugged = true;
    levels = 0;
    directions = 0;
    flash_selected = false;
    answers.clear();
}

void FakeCh341::Impl::vanish() {
    plugged = false;
    flash_selected = false;
    // Replies the host had not fetched are lost with the adapter, so no later IN can pick them up.
    answers.clear();
    flash.power_cycle();
}

// Every 32 bytes begin a new packet with its own command byte: 70 bytes run as 32, 32 and 6. The
// result is false even if the adapter vanished on the last packet.
bool FakeCh341::Impl::run_out(const uint8_t* data, size_t length) {
    for (size_t at = 0; at < length; at += kPacket) {
        ++stats.out_packets;
        packet(data + at, std::min(kPacket, length - at));
        if (!plugged) return false;
    }
    return true;
}

void FakeCh341::Impl::packet(const uint8_t* p, size_t n) {
    switch (p[0]) {
        case 0xA8: spi(p + 1, n - 1); break;
        case 0xAB: pin_stream(p + 1, n - 1); break;
        case 0xAA: stream_config(p + 1, n - 1); break;
        default: ++stats.protocol_errors; break;
    }
}

// What follows a stream's end byte in the same packet is padding.
void FakeCh341::Impl::pin_stream(const uint8_t* p, size_t n) {
    size_t i = 0;
    for (; i < n && p[i] != 0x20; ++i) {
        if ((p[i] & 0xC0) == 0x80) {
            levels = p[i] & 0x3F;
        } else if ((p[i] & 0xC0) == 0x40) {
            directions = p[i] & 0x3F;
        } else {
            ++stats.protocol_errors;
        }
    }
    // A stream without its end byte counts as an error, but the levels and directions read so far
    // still take effect.
    if (i == n) ++stats.protocol_errors;
    events.push_back({Event::Kind::pins, directions << 8 | levels});
    // D0 selects the flash only as an output driven low, judged once after the whole stream. Bytes
    // B6 7F 20 give levels 0x36 and directions 0x3F, recorded as 0x3F36, and select it.
    const bool select = (directions & kD0) && !(levels & kD0);
    if (select == flash_selected) return;
    flash_selected = select;
    if (select) {
        flash.select();
    } else {
        flash.deselect();
    }
    events.push_back({select ? Event::Kind::select : Event::Kind::deselect, 0});
}

// Mode bytes are only recorded for the tests; they don't change how spi() treats the data.
void FakeCh341::Impl::stream_config(const uint8_t* p, size_t n) {
    size_t i = 0;
    for (; i < n && p[i] != 0x00; ++i) {
        if ((p[i] & 0xE0) == 0x60) {
            events.push_back({Event::Kind::config, p[i]});
        } else {
            ++stats.protocol_errors;
        }
    }
    if (i == n) ++stats.protocol_errors;
}

// Each byte goes out least significant bit first; the flash reads and answers most
// significant bit first. Without clock and data driven the flash sees nothing and D7,
// pulled up, reads 1s.
void FakeCh341::Impl::spi(const uint8_t* p, size_t n) {
    std::vector<uint8_t> answer(n, 0xFF);
    const bool clocked = (directions & kClockAndDataOut) == kClockAndDataOut;
    for (size_t i = 0; i < n; ++i) {
        if (clocked && flash_selected) answer[i] = reversed(flash.exchange(reversed(p[i])));
    }
    events.push_back({Event::Kind::spi, static_cast<int>(n)});
    ++stats.spi_packets;
    stats.spi_bytes += static_cast<long>(n);
    answers.push_back(std::move(answer));
    // With a count of 2, the second packet from now still reaches the flash, then vanish() drops
    // its answer as well. The count returns to -1, which means disarmed.
    if (unplug_countdown > 0 && --unplug_countdown == 0) {
        unplug_countdown = -1;
        vanish();
    }
}

FakeCh341::FakeCh341() : impl_(std::make_unique<Impl>()) { reset(); }
FakeCh341::~FakeCh341() = default;

FakeCh341& FakeCh341::instance() {
    static FakeCh341 chip;
    return chip;
}

void FakeCh341::reset() {
    std::lock_guard guard(impl_->lock);
    impl_->flash = flashmodel::SpiFlash();
    std::fill(impl_->flash.memory().begin(), impl_->flash.memory().end(), uint8_t{0xFF});
    impl_->access_denied = false;
    impl_->serial_mode = false;
    impl_->unplug_countdown = -1;
    // Raises the generation too, so devices opened before a reset are dead afterwards.
    impl_->power_on();
    impl_->events.clear();
    impl_->stats = {};
}

void FakeCh341::set_plugged(bool plugged) {
    std::lock_guard guard(impl_->lock);
    // Without this, plugging in twice would raise the generation and kill handles that are still
    // good.
    if (plugged == impl_->plugged) return;
    if (plugged) {
        impl_->power_on();
    } else {
        impl_->vanish();
    }
}

void FakeCh341::unplug_after_spi_packets(long packets) {
    std::lock_guard guard(impl_->lock);
    impl_->unplug_countdown = packets;
}

void FakeCh341::set_access_denied(bool denied) {
    std::lock_guard guard(impl_->lock);
    impl_->access_denied = denied;
}

void FakeCh341::set_serial_mode(bool serial) {
    std::lock_guard guard(impl_->lock);
    impl_->serial_mode = serial;
}

std::vector<Event> FakeCh341::events() const {
    std::lock_guard guard(impl_->lock);
    return impl_->events;
}

Stats FakeCh341::stats() const {
    std::lock_guard guard(impl_->lock);
    return impl_->stats;
}

void FakeCh341::clear_records() {
    std::lock_guard guard(impl_->lock);
    impl_->events.clear();
    impl_->stats = {};
}

std::vector<uint8_t> FakeCh341::flash_content() const {
    std::lock_guard guard(impl_->lock);
    return impl_->flash.memory();
}

void FakeCh341::set_flash_content(const std::vector<uint8_t>& content) {
    std::lock_guard guard(impl_->lock);
    auto& memory = impl_->flash.memory();
    // Shorter content replaces only the start of the array and leaves the rest; longer content is
    // cut at the flash size.
    std::copy(content.begin(), content.begin() + static_cast<std::ptrdiff_t>(std::min(content.size(), memory.size())),
              memory.begin());
}

}  // namespace fakech341
