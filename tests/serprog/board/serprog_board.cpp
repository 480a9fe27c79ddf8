// A serprog board behind a pseudo-terminal, answering like a Raspberry Pi Pico with the common
// serprog firmware (its name, Q_SERBUF 0xFFFF, no Q_WRNMAXLEN or Q_RDNMAXLEN, an S_SPI_FREQ
// ladder) in front of the shared flash model, with sim.conf and sim-flash.bin in the state folder
// as the other models keep them, and the serprog_ faults of sim.conf (docs/development.md).
//
//   serprog_board --state FOLDER [--index K] --link PATH
//
// PATH becomes a link to the pty's slave, which a host opens as its serial port; the program
// prints the slave's path once it listens. Unplugged (adapter=0, unplug_after), the pty closes and
// the link leads nowhere; plugged in again, a new pty takes its place. It runs until killed.
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "SimState.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using simstate::SerprogFault;

constexpr uint8_t kAck = 0x06;
constexpr uint8_t kNak = 0x15;
// The SPI clocks the model offers: the Pico's peripheral clock halved, and halved again, eight steps.
constexpr double kFastestClockHz = 62.5e6;
constexpr int kClockSteps = 8;
constexpr uint8_t kSpiBus = 0x08;
constexpr uint8_t kParallelBus = 0x01;
// How often a wait looks at sim.conf and at the host's end of the pty.
constexpr auto kLook = std::chrono::milliseconds(5);
// A board that resets when its port opens ignores what comes in for this long, then prints.
constexpr auto kResetTime = std::chrono::milliseconds(100);
// Behind its schedule by more than a sleep overshoots: the link stood idle.
constexpr auto kIdleLink = std::chrono::microseconds(200);
constexpr auto kUnplugDrain = std::chrono::milliseconds(50);
// Answers leave in packets of a full-speed USB bulk endpoint's size.
constexpr size_t kPacket = 64;

class Board {
public:
    Board(const fs::path& folder, unsigned index, fs::path link) : state_(folder, index), link_(std::move(link)) {}
    [[noreturn]] void run();

private:
    // Opens a new pty and points the link at its slave.
    void plug_in();
    void unplug();
    // Waits for the host to open the port; false when the board was unplugged meanwhile.
    bool wait_for_host();
    // n bytes from the host; nothing when it closed the port or the board was unplugged.
    std::optional<std::vector<uint8_t>> take(size_t n);
    void give(std::vector<uint8_t> bytes);
    // The link's time for n more bytes, either way.
    void pace(size_t n);
    // ACK and the data, or what the fault makes of them.
    void answer(std::vector<uint8_t> data);
    void refuse() { give({kNak}); }
    // One command from the host; false when the port closed in its middle.
    bool serve();
    bool spi_operation();
    bool faulty() const {
        return state_.conf().serprog_fault != SerprogFault::none && operations_ >= state_.conf().serprog_fault_after;
    }
    std::vector<uint8_t> command_map() const;
    uint32_t clock_for(uint32_t requested) const;

    simstate::SimState state_;
    fs::path link_;
    int master_ = -1;
    bool host_open_ = false;
    int plugs_ = 0;
    bool pins_driven_ = true;
    uint32_t clock_hz_ = static_cast<uint32_t>(kFastestClockHz / 4);
    uint64_t operations_ = 0;
    Clock::time_point link_free_ = Clock::now();
    std::mt19937 random_{std::random_device{}()};
};

void Board::plug_in() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
        std::perror("serprog_board: pty");
        std::exit(1);
    }
    const std::string slave = ptsname(master_);
    // Opened and closed once, so that the master sees the slave as closed until the host opens it;
    // raw, so that nothing the board sends is echoed back before the host sets its own modes.
    const int fd = open(slave.c_str(), O_RDWR | O_NOCTTY);
    termios settings{};
    tcgetattr(fd, &settings);
    cfmakeraw(&settings);
    tcsetattr(fd, TCSANOW, &settings);
    close(fd);
    const fs::path staged = link_.string() + ".new";
    fs::remove(staged);
    fs::create_symlink(slave, staged);
    fs::rename(staged, link_);
    host_open_ = false;
    if (plugs_++ == 0) {
        std::printf("%s\n", slave.c_str());
        std::fflush(stdout);
    }
    state_.trace([&] { return "plugged " + slave; });
}

// A board pulled out after an answer: the host has it, as a USB host has every packet that
// arrived before the device went; a pty's hangup would drop what the host had not read yet.
void Board::unplug() {
    std::this_thread::sleep_for(kUnplugDrain);
    close(master_);
    master_ = -1;
    host_open_ = false;
    state_.trace([] { return "unplugged"; });
}

// The link keeps its own schedule: a sleep that ends a little late is made up by the bytes after
// it, as the bus would have carried them meanwhile; a link left idle longer starts afresh, the
// time it stood idle lost.
void Board::pace(size_t n) {
    const uint32_t bps = state_.conf().serprog_link_bps;
    if (bps == 0) return;
    const auto now = Clock::now();
    if (link_free_ + kIdleLink < now) link_free_ = now;
    link_free_ += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(static_cast<double>(n) / bps));
    std::this_thread::sleep_until(link_free_);
}

bool Board::wait_for_host() {
    for (;;) {
        state_.refresh();
        if (!state_.present()) return false;
        pollfd watched{master_, POLLIN, 0};
        poll(&watched, 1, static_cast<int>(kLook.count()));
        if ((watched.revents & POLLHUP) == 0) break;
        std::this_thread::sleep_for(kLook);
    }
    host_open_ = true;
    state_.trace([] { return "opened"; });
    if (state_.conf().serprog_noise == 0) return true;
    // A reset: what the host sent meanwhile is lost, the power-up state comes back, then noise.
    for (const auto until = Clock::now() + kResetTime; Clock::now() < until;) {
        pollfd watched{master_, POLLIN, 0};
        if (poll(&watched, 1, 1) > 0 && (watched.revents & POLLIN) != 0) {
            uint8_t dropped[256];
            if (read(master_, dropped, sizeof dropped) <= 0) break;
        }
    }
    pins_driven_ = true;
    clock_hz_ = static_cast<uint32_t>(kFastestClockHz / 4);
    std::vector<uint8_t> noise(state_.conf().serprog_noise);
    for (uint8_t& byte : noise) byte = static_cast<uint8_t>(random_());
    give(noise);
    return true;
}

std::optional<std::vector<uint8_t>> Board::take(size_t n) {
    std::vector<uint8_t> bytes(n);
    for (size_t got = 0; got < n;) {
        pollfd watched{master_, POLLIN, 0};
        const int ready = poll(&watched, 1, static_cast<int>(kLook.count()));
        if (ready == 0) {
            state_.refresh();
            if (!state_.present()) return std::nullopt;
            continue;
        }
        const ssize_t count = (watched.revents & POLLIN) != 0 ? read(master_, bytes.data() + got, n - got) : -1;
        if (count <= 0) {
            host_open_ = false;
            state_.trace([] { return "closed"; });
            return std::nullopt;
        }
        pace(static_cast<size_t>(count));
        got += static_cast<size_t>(count);
    }
    return bytes;
}

void Board::give(std::vector<uint8_t> bytes) {
    for (size_t sent = 0; sent < bytes.size();) {
        const size_t length = std::min(kPacket, bytes.size() - sent);
        pace(length);
        const ssize_t count = write(master_, bytes.data() + sent, length);
        if (count <= 0) return;  // the host closed the port: what it did not read is lost
        sent += static_cast<size_t>(count);
    }
}

void Board::answer(std::vector<uint8_t> data) {
    data.insert(data.begin(), kAck);
    if (!faulty()) return give(std::move(data));
    switch (state_.conf().serprog_fault) {
        case SerprogFault::nak: return refuse();
        case SerprogFault::short_answer: data.pop_back(); return give(std::move(data));
        default: return;
    }
}

std::vector<uint8_t> Board::command_map() const {
    std::vector<uint8_t> map(32);
    std::vector<uint8_t> commands = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x10, 0x12, 0x14, 0x15};
    if (state_.conf().serprog_spi) commands.push_back(0x13);
    if (state_.conf().serprog_max_write) commands.push_back(0x08);
    if (state_.conf().serprog_max_read) commands.push_back(0x11);
    for (const uint8_t command : commands) map[command / 8] |= static_cast<uint8_t>(1u << (command % 8));
    return map;
}

uint32_t Board::clock_for(uint32_t requested) const {
    double clock = kFastestClockHz;
    for (int step = 1; step < kClockSteps && clock > requested; ++step) clock /= 2;
    return static_cast<uint32_t>(clock);
}

std::vector<uint8_t> le(uint32_t value, int bytes) {
    std::vector<uint8_t> out;
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    return out;
}

uint32_t from_le(const std::vector<uint8_t>& bytes) {
    uint32_t value = 0;
    for (size_t i = bytes.size(); i-- > 0;) value = value << 8 | bytes[i];
    return value;
}

bool Board::spi_operation() {
    const auto lengths = take(6);
    if (!lengths) return false;
    const uint32_t out_length = from_le({lengths->begin(), lengths->begin() + 3});
    const uint32_t in_length = from_le({lengths->begin() + 3, lengths->end()});
    const auto out = take(out_length);
    if (!out) return false;
    const auto& conf = state_.conf();
    state_.trace([&] { return "O_SPIOP out=" + simstate::hex(*out) + " in=" + std::to_string(in_length); });
    if (!conf.serprog_spi || out_length > conf.serprog_max_write.value_or(out_length) ||
        in_length > conf.serprog_max_read.value_or(in_length)) {
        refuse();
        return true;
    }
    std::vector<uint8_t> in(in_length, 0xFF);
    if (pins_driven_ && state_.powered()) {
        auto& flash = state_.flash();
        flash.select();
        // The flash is not told the board's clock, so that 03 keeps its timing at every step; the
        // clip garbles what crosses it above clip_mhz, either way, as on the other models.
        for (const uint8_t byte : *out) flash.exchange(state_.through_clip(byte, clock_hz_));
        for (uint8_t& byte : in) byte = state_.through_clip(flash.exchange(state_.through_clip(0xFF, clock_hz_)), clock_hz_);
        flash.deselect();
        state_.write_through();
    }
    answer(std::move(in));
    ++operations_;
    state_.count_unplug_unit();
    return true;
}

bool Board::serve() {
    const auto command = take(1);
    if (!command) return false;
    state_.refresh();
    const auto& conf = state_.conf();
    if (faulty() && conf.serprog_fault == SerprogFault::silent && command->front() != 0x13) return true;
    switch (command->front()) {
        case 0x00: answer({}); return true;
        case 0x01: answer(le(1, 2)); return true;
        case 0x02: answer(command_map()); return true;
        case 0x03: {
            std::vector<uint8_t> name(16, 0);
            std::copy(conf.serprog_name.begin(), conf.serprog_name.end(), name.begin());
            answer(name);
            return true;
        }
        case 0x04: answer(le(0xFFFF, 2)); return true;
        case 0x05: answer({conf.serprog_spi ? kSpiBus : kParallelBus}); return true;
        case 0x08:
        case 0x11: {
            const auto& limit = command->front() == 0x08 ? conf.serprog_max_write : conf.serprog_max_read;
            if (!limit) refuse(); else answer(le(*limit, 3));
            return true;
        }
        case 0x10: give({kNak, kAck}); return true;
        case 0x12: {
            const auto bus = take(1);
            if (!bus) return false;
            if ((bus->front() & kSpiBus) != 0 && conf.serprog_spi) answer({}); else refuse();
            return true;
        }
        case 0x13: return spi_operation();
        case 0x14: {
            const auto requested = take(4);
            if (!requested) return false;
            if (from_le(*requested) == 0) {
                refuse();
                return true;
            }
            clock_hz_ = clock_for(from_le(*requested));
            state_.trace([&] {
                return "S_SPI_FREQ " + std::to_string(from_le(*requested)) + " set " + std::to_string(clock_hz_);
            });
            answer(le(clock_hz_, 4));
            return true;
        }
        case 0x15: {
            const auto pins = take(1);
            if (!pins) return false;
            pins_driven_ = pins->front() != 0;
            state_.trace([&] { return std::string("S_PIN_STATE ") + (pins_driven_ ? "1" : "0"); });
            answer({});
            return true;
        }
        default: refuse(); return true;
    }
}

void Board::run() {
    for (;;) {
        state_.refresh();
        if (!state_.present()) {
            if (master_ >= 0) unplug();
            std::this_thread::sleep_for(kLook);
            continue;
        }
        if (master_ < 0) plug_in();
        if (!host_open_ && !wait_for_host()) continue;
        while (serve()) {
            if (!state_.present()) break;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    fs::path folder;
    fs::path link;
    unsigned index = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--state") folder = argv[i + 1];
        else if (option == "--index") index = static_cast<unsigned>(std::stoul(argv[i + 1]));
        else if (option == "--link") link = argv[i + 1];
    }
    if (folder.empty() || link.empty()) {
        std::fprintf(stderr, "usage: serprog_board --state FOLDER [--index K] --link PATH\n");
        return 2;
    }
    // Sleeps of a link's packet (64 us at 1 MB/s) end close to their time.
    prctl(PR_SET_TIMERSLACK, 1UL);
    Board(folder, index, link).run();
}
