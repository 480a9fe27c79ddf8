#include "Board.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <utility>

namespace serprog {

namespace {

constexpr uint8_t kAck = 0x06;
constexpr uint8_t kNak = 0x15;
constexpr uint16_t kInterfaceVersion = 1;
// Q_BUSTYPE and S_BUSTYPE: bit 3 is SPI (bits 0-2 parallel, LPC, FWH).
constexpr uint8_t kSpiBus = 0x08;
// S_PIN_STATE: 1 drives the flash's pins, 0 lets go of them.
constexpr uint8_t kPinsDriven = 1;
constexpr uint8_t kPinsReleased = 0;
constexpr size_t kNameBytes = 16;
// The longest slen or rlen a 24-bit field carries; Q_WRNMAXLEN and Q_RDNMAXLEN say 0 for 2^24.
constexpr size_t kLongestField = 0xFFFFFF;
// Without Q_WRNMAXLEN a board states no limit; the common Pico firmware takes an operation's
// bytes into a 4096-byte buffer, so no more than that goes in one operation.
constexpr size_t kUnstatedWriteLimit = 4096;
// O_SPIOP's own bytes before its data: the command, slen and rlen.
constexpr size_t kSpiOperationHeader = 7;
// A request above any board's SPI clock, which S_SPI_FREQ maps to the fastest it offers.
constexpr uint32_t kFastestClockRequest = 1'000'000'000;

// An answer that is due may pause this long between bytes before the board counts as gone: a
// board answers within microseconds, and even 4 KiB of SPI at 500 kHz take 70 ms.
constexpr auto kQuietLimit = std::chrono::milliseconds(1000);
// Synchronising: a few NOPs end whatever command a host that died half-way left the board in;
// then the line must stay quiet for kLineQuiet, and may take at most kDrainLimit to get there (a
// board that resets when its port opens prints for a while); then SYNCNOP is sent until it is
// answered NAK ACK, each waited for kSyncAnswerWait, all within kSyncLimit, and nothing may follow
// the answer for kAnswerQuiet (the late answers of earlier SYNCNOPs would).
constexpr size_t kSyncNops = 8;
constexpr auto kLineQuiet = std::chrono::milliseconds(50);
constexpr auto kAnswerQuiet = std::chrono::milliseconds(10);
constexpr auto kDrainLimit = std::chrono::milliseconds(1500);
constexpr auto kSyncAnswerWait = std::chrono::milliseconds(250);
constexpr auto kSyncLimit = std::chrono::milliseconds(2500);
// Letting go of the pins at close waits no longer than this for a board that may be gone.
constexpr auto kReleaseLimit = std::chrono::milliseconds(200);

std::string bytes_text(size_t count) { return std::to_string(count) + (count == 1 ? " byte" : " bytes"); }

// The command as the reasons name it.
std::string command_text(const std::vector<uint8_t>& out) {
    switch (out.front()) {
        case kNop: return "NOP";
        case kQueryInterface: return "Q_IFACE";
        case kQueryCommands: return "Q_CMDMAP";
        case kQueryName: return "Q_PGMNAME";
        case kQuerySerialBuffer: return "Q_SERBUF";
        case kQueryBusTypes: return "Q_BUSTYPE";
        case kQueryWriteLimit: return "Q_WRNMAXLEN";
        case kQueryReadLimit: return "Q_RDNMAXLEN";
        case kSetBusType: return "S_BUSTYPE";
        case kSetSpiClock: return "S_SPI_FREQ";
        case kSetPinState: return "S_PIN_STATE";
        case kSpiOperation:
            return "O_SPIOP (" + bytes_text(get_le(std::span(out).subspan(1, 3))) + " out, " +
                   std::to_string(get_le(std::span(out).subspan(4, 3))) + " in)";
        default: return "command " + hex_byte(out.front());
    }
}

// The programmer's name as it says it: up to the first NUL, other bytes than printable ASCII as '?'.
std::string name_of(std::span<const uint8_t> bytes) {
    std::string name;
    for (const uint8_t byte : bytes) {
        if (byte == 0) break;
        name += std::isprint(byte) != 0 ? static_cast<char>(byte) : '?';
    }
    while (!name.empty() && name.back() == ' ') name.pop_back();
    return name;
}

}  // namespace

void put_le(std::vector<uint8_t>& out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

uint32_t get_le(std::span<const uint8_t> bytes) {
    uint32_t value = 0;
    for (size_t i = bytes.size(); i-- > 0;) value = value << 8 | bytes[i];
    return value;
}

std::string hex_byte(uint8_t value) {
    char text[3];
    std::snprintf(text, sizeof text, "%02X", value);
    return text;
}

Board::Board(std::unique_ptr<SerialPort> port, std::string port_name)
    : port_(std::move(port)), port_name_(std::move(port_name)), received_(65536) {
    synchronise();
    identify();
}

Board::~Board() {
    if (!drives_pins_) return;
    // Sent and its ACK waited for, briefly: the port closes after it, and the board must have
    // taken the command by then.
    try {
        const std::vector<uint8_t> release = {kSetPinState, kPinsReleased};
        const auto until = Clock::now() + kReleaseLimit;
        size_t sent = 0;
        while (sent < release.size() && Clock::now() < until) sent += port_->step(std::span(release).subspan(sent), {}, until).written;
        uint8_t answer = 0;
        while (Clock::now() < until && port_->step({}, std::span(&answer, 1), until).read == 0) continue;
    } catch (const LinkError&) {
        // The board is gone, and its pins with it.
    }
}

void Board::fail(const std::string& what) const { throw LinkError(port_name_ + ": " + what); }

void Board::synchronise() {
    port_->discard_input();
    const std::vector<uint8_t> nops(kSyncNops, kNop);
    const auto start = Clock::now();
    for (size_t sent = 0; sent < nops.size();) {
        const auto moved = port_->step(std::span(nops).subspan(sent), received_, start + kQuietLimit);
        if (moved.written == 0 && moved.read == 0 && Clock::now() >= start + kQuietLimit) fail("the port takes no bytes");
        sent += moved.written;
    }
    for (auto quiet_since = Clock::now(); Clock::now() < quiet_since + kLineQuiet;) {
        if (Clock::now() >= start + kDrainLimit) fail("the port never goes quiet: something on it sends without being asked");
        if (port_->step({}, received_, quiet_since + kLineQuiet).read > 0) quiet_since = Clock::now();
    }
    const uint8_t sync = kSyncNop;
    for (const auto give_up = Clock::now() + kSyncLimit; Clock::now() < give_up;) {
        for (auto until = Clock::now() + kQuietLimit; port_->step(std::span(&sync, 1), {}, until).written == 0;) {
            if (Clock::now() >= until) fail("the port takes no bytes");
        }
        // NAK ACK ends the answer; what comes before it is what the NOPs and the earlier SYNCNOPs
        // left. Synchronised once nothing follows it.
        uint8_t last[2] = {0, 0};
        bool answered = false;
        for (auto until = Clock::now() + kSyncAnswerWait; Clock::now() < until;) {
            const auto moved = port_->step({}, received_, answered ? Clock::now() + kAnswerQuiet : until);
            if (moved.read == 0) {
                if (answered) return;
                continue;
            }
            last[0] = moved.read >= 2 ? received_[moved.read - 2] : last[1];
            last[1] = received_[moved.read - 1];
            answered = last[0] == kNak && last[1] == kAck;
        }
    }
    fail("no serprog board answers (no NAK ACK to SYNCNOP within " +
         std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(kSyncLimit).count()) + " ms)");
}

std::vector<uint8_t> Board::ask(Opcode opcode, size_t length) {
    std::vector<uint8_t> answer(length);
    Command command{{opcode}, answer};
    run(std::span(&command, 1));
    return answer;
}

void Board::identify() {
    const uint32_t version = get_le(ask(kQueryInterface, 2));
    if (version != kInterfaceVersion)
        fail("the board speaks serprog interface version " + std::to_string(version) + "; this library speaks version 1");
    const auto map = ask(kQueryCommands, commands_.size());
    std::copy(map.begin(), map.end(), commands_.begin());
    if (!has(kSpiOperation)) fail("the board has no SPI operation (O_SPIOP): it drives no SPI flash");
    if (has(kQueryBusTypes)) {
        const uint8_t buses = ask(kQueryBusTypes, 1).front();
        if ((buses & kSpiBus) == 0) fail("the board has no SPI bus (its bus types: " + hex_byte(buses) + ")");
    }
    if (has(kQueryName)) name_ = name_of(ask(kQueryName, kNameBytes));
    if (has(kQuerySerialBuffer)) limits_.serial_buffer = get_le(ask(kQuerySerialBuffer, 2));
    const auto stated = [](uint32_t length) { return length == 0 ? kLongestField : size_t{length}; };
    limits_.write = has(kQueryWriteLimit) ? stated(get_le(ask(kQueryWriteLimit, 3)))
                    : limits_.serial_buffer > kSpiOperationHeader
                        ? std::min(kUnstatedWriteLimit, limits_.serial_buffer - kSpiOperationHeader)
                        : kUnstatedWriteLimit;
    limits_.read = has(kQueryReadLimit) ? stated(get_le(ask(kQueryReadLimit, 3))) : kLongestField;
}

void Board::take_flash(uint32_t clock_hz) {
    std::vector<Command> commands;
    if (has(kSetBusType)) commands.push_back({{kSetBusType, kSpiBus}, {}});
    if (has(kSetPinState)) commands.push_back({{kSetPinState, kPinsDriven}, {}});
    run(commands);
    drives_pins_ = has(kSetPinState);
    set_clock(clock_hz != 0 ? clock_hz : kFastestClockRequest);
}

void Board::set_clock(uint32_t hz) {
    if (!has(kSetSpiClock)) return;
    std::array<uint8_t, 4> answer{};
    Command command{{kSetSpiClock}, answer};
    put_le(command.out, hz, 4);
    run(std::span(&command, 1));
    const uint32_t set = get_le(answer);
    if (set == 0) fail("S_SPI_FREQ set the clock to 0 Hz");
    clock_hz_ = set;
}

void Board::ping() {
    Command command{{kNop}, {}};
    run(std::span(&command, 1));
}

void Board::run(std::span<Command> commands) {
    std::vector<uint8_t> out;
    std::vector<size_t> ends;
    for (const Command& command : commands) {
        out.insert(out.end(), command.out.begin(), command.out.end());
        ends.push_back(out.size());
    }
    size_t sent = 0;
    size_t answered = 0;  // commands whose answers came whole
    size_t got = 0;       // bytes of the next one's answer after its ACK
    bool acked = false;
    auto moved_at = Clock::now();
    while (answered < commands.size()) {
        // Bytes on their way stay within the serial buffer, but the next command always goes.
        const size_t settled = answered == 0 ? 0 : ends[answered - 1];
        const size_t allowed = std::max(std::min(out.size(), settled + limits_.serial_buffer), ends[answered]);
        const auto moved = port_->step(std::span(out).subspan(sent, std::max(allowed, sent) - sent), received_,
                                       moved_at + kQuietLimit);
        sent += moved.written;
        for (size_t at = 0; at < moved.read;) {
            if (answered == commands.size())
                fail("the board sent " + bytes_text(moved.read - at) + " more than the answers hold");
            Command& command = commands[answered];
            if (!acked) {
                const uint8_t status = received_[at++];
                if (status == kNak) fail("the board answered NAK to " + command_text(command.out));
                if (status != kAck)
                    fail("the board answered " + hex_byte(status) + " to " + command_text(command.out) +
                         ", where ACK or NAK was due");
                acked = true;
            }
            const size_t taken = std::min(moved.read - at, command.answer.size() - got);
            std::copy_n(received_.begin() + static_cast<std::ptrdiff_t>(at), taken, command.answer.begin() + static_cast<std::ptrdiff_t>(got));
            at += taken;
            got += taken;
            if (got == command.answer.size()) {
                ++answered;
                acked = false;
                got = 0;
            }
        }
        if (moved.written != 0 || moved.read != 0) {
            moved_at = Clock::now();
        } else if (Clock::now() >= moved_at + kQuietLimit) {
            const Command& command = commands[answered];
            fail("no answer to " + command_text(command.out) + " for " +
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(kQuietLimit).count()) + " ms (" +
                 (acked ? std::to_string(got) + " of its " + bytes_text(command.answer.size()) + " after ACK came"
                        : "its ACK did not come") +
                 "): the board was unplugged or stopped answering");
        }
    }
    // The last answer must end where the protocol says.
    if (const size_t extra = port_->step({}, received_, Clock::now()).read; extra != 0)
        fail("the board sent " + bytes_text(extra) + " more than the answers hold");
}

}  // namespace serprog
