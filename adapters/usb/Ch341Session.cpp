#include "Ch341Session.h"

#include <algorithm>

namespace ch341usb {

namespace {

constexpr uint8_t kEndpointOut = 0x02;
constexpr uint8_t kEndpointIn = 0x82;

// Command packets. SPI: 0xA8 then up to 31 bytes, answered by one IN packet of as many bytes.
constexpr uint8_t kCmdSpiStream = 0xA8;
constexpr size_t kSpiBytesPerPacket = Ch341Session::kPacketSize - 1;
// Pin stream: 0x80|levels of D0-D5, 0x40|directions of D0-D5 (1 = output), 0x20 ends it.
constexpr uint8_t kCmdPinStream = 0xAB;
constexpr uint8_t kPinLevels = 0x80;
constexpr uint8_t kPinDirections = 0x40;
constexpr uint8_t kPinEnd = 0x20;
// Stream configuration: 0x60|mode bits 0-2, 0x00 ends it.
constexpr uint8_t kCmdStreamConfig = 0xAA;
constexpr uint8_t kStreamSet = 0x60;
constexpr uint8_t kStreamEnd = 0x00;
constexpr uint8_t kRequestVersion = 0x5F;

// Pins: D0-D2 chip selects (active low), D3 clock, D5 data out, D7 data in (always an input).
// Idle: every chip select high, clock and data out low.
constexpr uint8_t kChipSelects = 0x07;
constexpr uint8_t kPinsIdle = kChipSelects;
constexpr uint8_t kPinsDrivenD0ToD5 = 0x3F;

constexpr uint32_t kModeMsbFirst = 0x80;
constexpr uint32_t kModeDualIo = 0x04;
constexpr uint32_t kChipSelectDriven = 0x80;

// libusb ends each transfer after its own 1 s time-out; this is the host-side guard on top,
// for an event loop that stops delivering at all.
constexpr auto kNoProgressLimit = std::chrono::milliseconds(1250);

constexpr std::array<uint8_t, 256> make_reversed() {
    std::array<uint8_t, 256> table{};
    for (unsigned b = 0; b < 256; ++b) {
        unsigned r = 0;
        for (unsigned bit = 0; bit < 8; ++bit) r |= ((b >> bit) & 1u) << (7 - bit);
        table[b] = static_cast<uint8_t>(r);
    }
    return table;
}
// The chip shifts least significant bit first; most significant first is done on the host.
constexpr std::array<uint8_t, 256> kReversed = make_reversed();

struct Command {
    std::array<uint8_t, 4> bytes{};
    size_t length = 0;
};

Command pin_levels(uint8_t levels) { return {{kCmdPinStream, static_cast<uint8_t>(kPinLevels | levels), kPinEnd}, 3}; }

Command stream_config(uint32_t mode) {
    return {{kCmdStreamConfig, static_cast<uint8_t>(kStreamSet | (mode & 7)), kStreamEnd}, 3};
}

void copy_bytes(const uint8_t* from, size_t n, uint8_t* to, bool reverse) {
    if (reverse) {
        std::transform(from, from + n, to, [](uint8_t b) { return kReversed[b]; });
    } else {
        std::copy(from, from + n, to);
    }
}

}  // namespace

// One operation: an optional command before the SPI bytes, the SPI bytes in packets of 31, an
// optional command after; the answers go back into the caller's buffer in place. A command
// that is not the last packet is padded to a full packet, because only the last packet of a
// bulk transfer may be short; a short SPI packet therefore ends its transfer, and what follows
// goes in the next one.
class PacketPlan {
public:
    PacketPlan(Command before, uint8_t* buffer, size_t length, bool reverse, Command after)
        : before_(before),
          after_(after),
          buffer_(buffer),
          length_(length),
          reverse_(reverse),
          spi_packets_((length + kSpiBytesPerPacket - 1) / kSpiBytesPerPacket) {}

    size_t packets() const { return (before_.length ? 1 : 0) + spi_packets_ + (after_.length ? 1 : 0); }
    size_t spi_packets() const { return spi_packets_; }
    size_t spi_bytes_in(size_t spi_packet) const {
        return std::min(kSpiBytesPerPacket, length_ - spi_packet * kSpiBytesPerPacket);
    }

    // The answer to SPI packet `spi_packet`. Its bytes of the buffer were copied into the OUT
    // packet before it went out, and an answer only follows its own packet.
    void store_answer(size_t spi_packet, const uint8_t* answer) const {
        copy_bytes(answer, spi_bytes_in(spi_packet), buffer_ + spi_packet * kSpiBytesPerPacket, reverse_);
    }

    // Writes packet k to `out` (room for a full packet); its length.
    size_t packet(size_t k, uint8_t* out) const {
        const bool last = k + 1 == packets();
        if (before_.length && k == 0) return command(before_, last, out);
        const size_t spi = k - (before_.length ? 1 : 0);
        if (spi < spi_packets_) {
            const size_t n = spi_bytes_in(spi);
            out[0] = kCmdSpiStream;
            copy_bytes(buffer_ + spi * kSpiBytesPerPacket, n, out + 1, reverse_);
            return n + 1;
        }
        return command(after_, last, out);
    }

private:
    static size_t command(const Command& c, bool last, uint8_t* out) {
        std::fill(out, out + Ch341Session::kPacketSize, uint8_t{0});
        std::copy(c.bytes.begin(), c.bytes.begin() + static_cast<std::ptrdiff_t>(c.length), out);
        return last ? c.length : Ch341Session::kPacketSize;
    }

    Command before_;
    Command after_;
    uint8_t* buffer_;
    size_t length_;
    bool reverse_;
    size_t spi_packets_;
};

Ch341Session::Ch341Session(std::unique_ptr<UsbDevice> device) : device_(std::move(device)) {
    for (auto& slot : out_) slot.transfer = device_->new_transfer();
    for (auto& slot : in_) slot.transfer = device_->new_transfer();
}

Ch341Session::~Ch341Session() = default;

bool Ch341Session::start(uint32_t mode) {
    mode_ = mode;
    const Command pins{{kCmdPinStream, kPinLevels | kPinsIdle, kPinDirections | kPinsDrivenD0ToD5, kPinEnd}, 4};
    return run(PacketPlan(pins, nullptr, 0, false, stream_config(mode)));
}

uint32_t Ch341Session::version() {
    std::array<uint8_t, 2> answer{};
    const int n = device_->control_in(kRequestVersion, answer.data(), static_cast<uint16_t>(answer.size()));
    if (n <= 0) return 0;
    const uint32_t version = answer[0] | (n > 1 ? uint32_t{answer[1]} << 8 : 0u);
    // A chip that answers is there, whatever its version bytes say; 0 means gone to the caller.
    return std::max<uint32_t>(version, 1);
}

bool Ch341Session::set_stream(uint32_t mode) {
    const bool width_changed = ((mode ^ mode_) & kModeDualIo) != 0;
    mode_ = mode;
    if (!width_changed) return true;
    return run(PacketPlan(stream_config(mode), nullptr, 0, false, Command{}));
}

bool Ch341Session::stream_spi4(uint32_t chip_select, uint32_t length, uint8_t* buffer) {
    if (length == 0) return true;
    Command select{};
    Command release{};
    if (chip_select & kChipSelectDriven) {
        const uint32_t pin = chip_select & 3;
        select = pin_levels(static_cast<uint8_t>(kPinsIdle & ~(1u << pin)));
        release = pin_levels(kPinsIdle);
    }
    return run(PacketPlan(select, buffer, length, (mode_ & kModeMsbFirst) != 0, release));
}

// Keeps both directions busy until every packet went out and every answer came back.
bool Ch341Session::run(const PacketPlan& plan) {
    size_t next_out = 0;
    size_t next_in = 0;
    size_t answers = 0;
    auto last_progress = Clock::now();
    while (next_out < plan.packets() || answers < plan.spi_packets() || any_pending()) {
        if (!top_up(plan, next_out, next_in)) return fail();
        if (!device_->handle_events(last_progress + kNoProgressLimit)) return fail();
        const int finished = collect(plan, answers);
        if (finished < 0) return fail();
        if (finished > 0) {
            last_progress = Clock::now();
        } else if (Clock::now() > last_progress + kNoProgressLimit) {
            return fail();
        }
    }
    return true;
}

bool Ch341Session::top_up(const PacketPlan& plan, size_t& next_out, size_t& next_in) {
    for (auto& slot : out_) {
        if (next_out >= plan.packets() || slot.transfer->state != BulkTransfer::State::idle) continue;
        size_t used = 0;
        while (next_out < plan.packets() && used + kPacketSize <= slot.bytes.size()) {
            const size_t n = plan.packet(next_out++, slot.bytes.data() + used);
            used += n;
            if (n < kPacketSize) break;
        }
        if (!device_->submit(*slot.transfer, kEndpointOut, slot.bytes.data(), static_cast<int>(used))) return false;
    }
    for (auto& slot : in_) {
        if (next_in >= plan.spi_packets() || slot.transfer->state != BulkTransfer::State::idle) continue;
        slot.packet = next_in++;
        if (!device_->submit(*slot.transfer, kEndpointIn, slot.bytes.data(), static_cast<int>(slot.bytes.size())))
            return false;
    }
    return true;
}

int Ch341Session::collect(const PacketPlan& plan, size_t& answers) {
    using State = BulkTransfer::State;
    int finished = 0;
    for (auto& slot : out_) {
        if (slot.transfer->state == State::failed) return -1;
        if (slot.transfer->state != State::completed) continue;
        slot.transfer->state = State::idle;
        ++finished;
    }
    for (auto& slot : in_) {
        if (slot.transfer->state == State::failed) return -1;
        if (slot.transfer->state != State::completed) continue;
        slot.transfer->state = State::idle;
        if (static_cast<size_t>(slot.transfer->actual_length) != plan.spi_bytes_in(slot.packet)) return -1;
        plan.store_answer(slot.packet, slot.bytes.data());
        ++answers;
        ++finished;
    }
    return finished;
}

bool Ch341Session::any_pending() const {
    const auto pending = [](const auto& slot) { return slot.transfer->state == BulkTransfer::State::pending; };
    return std::any_of(out_.begin(), out_.end(), pending) || std::any_of(in_.begin(), in_.end(), pending);
}

// Cancels what is still in flight and waits for libusb to hand the transfers back. If they do
// not come back in time they may still be written to, so the device and its transfers are let
// go without being freed; the session is useless either way and the caller drops it.
bool Ch341Session::fail() {
    for (auto& slot : out_)
        if (slot.transfer->state == BulkTransfer::State::pending) device_->cancel(*slot.transfer);
    for (auto& slot : in_)
        if (slot.transfer->state == BulkTransfer::State::pending) device_->cancel(*slot.transfer);
    const auto deadline = Clock::now() + kNoProgressLimit;
    while (any_pending() && Clock::now() < deadline) {
        if (!device_->handle_events(deadline)) break;
    }
    if (any_pending()) {
        for (auto& slot : out_) static_cast<void>(slot.transfer.release());
        for (auto& slot : in_) static_cast<void>(slot.transfer.release());
        static_cast<void>(device_.release());
    }
    return false;
}

}  // namespace ch341usb
