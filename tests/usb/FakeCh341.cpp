#include "FakeCh341.h"

#include <algorithm>
#include <deque>
#include <mutex>

#include "SpiFlash.h"
#include "UsbBackend.h"

namespace fakech341 {

namespace {

constexpr size_t kPacket = 32;
constexpr uint8_t kEndpointOut = 0x02;
constexpr uint8_t kEndpointIn = 0x82;
constexpr uint8_t kRequestVersion = 0x5F;
constexpr uint8_t kVersion = 0x30;

// Pins: D0 is the flash's chip select (low active), D3 clock, D5 data to the flash, D7 data
// from it. D1 and D2 go nowhere on this clip.
constexpr uint8_t kD0 = 0x01;
constexpr uint8_t kClockAndDataOut = 0x08 | 0x20;

uint8_t reversed(uint8_t b) {
    uint8_t r = 0;
    for (int bit = 0; bit < 8; ++bit) r = static_cast<uint8_t>(r | (((b >> bit) & 1) << (7 - bit)));
    return r;
}

class FakeTransfer : public ch341usb::BulkTransfer {
public:
    uint8_t* data = nullptr;
    int length = 0;
};

}  // namespace

struct FakeCh341::Impl {
    mutable std::mutex lock;
    flashmodel::SpiFlash flash;
    bool plugged = true;
    bool access_denied = false;
    bool serial_mode = false;
    long unplug_countdown = -1;
    int generation = 0;  // each plug-in is a new device; handles of an older one are dead

    uint8_t levels = 0;
    uint8_t directions = 0;  // power-on: every pin an input
    bool flash_selected = false;
    std::deque<std::vector<uint8_t>> answers;

    std::vector<Event> events;
    Stats stats;

    bool alive(int device_generation) const { return plugged && device_generation == generation; }

    void power_on() {
        ++generation;
        plugged = true;
        levels = 0;
        directions = 0;
        flash_selected = false;
        answers.clear();
    }

    // Pulled out: the clip loses its power with the adapter.
    void vanish() {
        plugged = false;
        flash_selected = false;
        answers.clear();
        flash.power_cycle();
    }

    // Carries out one OUT transfer; false when the adapter vanished during it.
    bool run_out(const uint8_t* data, size_t length) {
        for (size_t at = 0; at < length; at += kPacket) {
            ++stats.out_packets;
            packet(data + at, std::min(kPacket, length - at));
            if (!plugged) return false;
        }
        return true;
    }

    void packet(const uint8_t* p, size_t n) {
        switch (p[0]) {
            case 0xA8: spi(p + 1, n - 1); break;
            case 0xAB: pin_stream(p + 1, n - 1); break;
            case 0xAA: stream_config(p + 1, n - 1); break;
            default: ++stats.protocol_errors; break;
        }
    }

    // What follows a stream's end byte in the same packet is padding.
    void pin_stream(const uint8_t* p, size_t n) {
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
        if (i == n) ++stats.protocol_errors;
        events.push_back({Event::Kind::pins, directions << 8 | levels});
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

    void stream_config(const uint8_t* p, size_t n) {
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
    void spi(const uint8_t* p, size_t n) {
        std::vector<uint8_t> answer(n, 0xFF);
        const bool clocked = (directions & kClockAndDataOut) == kClockAndDataOut;
        for (size_t i = 0; i < n; ++i) {
            if (clocked && flash_selected) answer[i] = reversed(flash.exchange(reversed(p[i])));
        }
        events.push_back({Event::Kind::spi, static_cast<int>(n)});
        ++stats.spi_packets;
        stats.spi_bytes += static_cast<long>(n);
        answers.push_back(std::move(answer));
        if (unplug_countdown > 0 && --unplug_countdown == 0) {
            unplug_countdown = -1;
            vanish();
        }
    }
};

namespace {

using ch341usb::BulkTransfer;

class FakeDevice : public ch341usb::UsbDevice {
public:
    FakeDevice(FakeCh341::Impl& chip, int generation) : chip_(chip), generation_(generation) {}

    std::unique_ptr<BulkTransfer> new_transfer() override { return std::make_unique<FakeTransfer>(); }

    int control_in(uint8_t request, uint8_t* data, uint16_t length) override {
        std::lock_guard guard(chip_.lock);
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
        if (t.state == BulkTransfer::State::pending || (endpoint != kEndpointOut && endpoint != kEndpointIn)) {
            ++chip_.stats.protocol_errors;
            return false;
        }
        t.data = data;
        t.length = length;
        t.actual_length = 0;
        t.state = BulkTransfer::State::pending;
        (endpoint == kEndpointOut ? out_ : in_).push_back(&t);
        chip_.stats.max_in_flight = std::max(chip_.stats.max_in_flight, static_cast<int>(in_.size()));
        return true;
    }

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
        while (!out_.empty() && chip_.alive(generation_)) {
            FakeTransfer* t = out_.front();
            out_.pop_front();
            const bool done = chip_.run_out(t->data, static_cast<size_t>(t->length));
            t->actual_length = done ? t->length : 0;
            t->state = done ? BulkTransfer::State::completed : BulkTransfer::State::failed;
            ++chip_.stats.out_transfers;
        }
        if (!chip_.alive(generation_)) {
            finish(out_, BulkTransfer::State::failed);
            finish(in_, BulkTransfer::State::failed);
            return true;
        }
        while (!in_.empty() && !chip_.answers.empty()) {
            FakeTransfer* t = in_.front();
            in_.pop_front();
            const std::vector<uint8_t> answer = std::move(chip_.answers.front());
            chip_.answers.pop_front();
            if (answer.size() > static_cast<size_t>(t->length)) {
                t->state = BulkTransfer::State::failed;  // overflow
                continue;
            }
            std::copy(answer.begin(), answer.end(), t->data);
            t->actual_length = static_cast<int>(answer.size());
            t->state = BulkTransfer::State::completed;
            ++chip_.stats.in_transfers;
        }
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
        if (!chip_.plugged) return {OpenStatus::absent, nullptr};
        if (chip_.serial_mode) return {OpenStatus::serial_mode, nullptr};
        if (chip_.access_denied) return {OpenStatus::no_access, nullptr};
        return {OpenStatus::opened, std::make_unique<FakeDevice>(chip_, chip_.generation)};
    }

private:
    FakeCh341::Impl& chip_;
};

}  // namespace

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
    impl_->power_on();
    impl_->events.clear();
    impl_->stats = {};
}

void FakeCh341::set_plugged(bool plugged) {
    std::lock_guard guard(impl_->lock);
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
    std::copy(content.begin(), content.begin() + static_cast<std::ptrdiff_t>(std::min(content.size(), memory.size())),
              memory.begin());
}

}  // namespace fakech341

namespace ch341usb {

std::unique_ptr<UsbBackend> make_usb_backend() {
    return std::make_unique<fakech341::FakeBackend>(fakech341::FakeCh341::instance().impl());
}

}  // namespace ch341usb
