#include "Transactions.h"

#include <algorithm>
#include <optional>
#include <variant>
#include <vector>

namespace serprog {

namespace {

// MISO while the flash does not drive it: pulled up.
constexpr uint8_t kUndriven = 0xFF;

// How a command's bytes divide: what the host sends, and whether the rest is the flash's answer.
enum class Shape {
    answer_after,  // `sent` bytes, then the answer
    write_only,    // every byte is the host's
    read,          // an array read: `sent` bytes (opcode, address, dummy), then data from that address on
    program,       // a page program: opcode, address, data
};
struct Known {
    uint8_t opcode;
    Shape shape;
    size_t sent;
};
// The SPI NOR commands of W25Q80-class parts and their kin.
constexpr Known kKnown[] = {
    {0x03, Shape::read, 4},          // read data
    {0x0B, Shape::read, 5},          // fast read: one dummy byte
    {0x9F, Shape::answer_after, 1},  // JEDEC id
    {0x05, Shape::answer_after, 1},  // status register 1
    {0x35, Shape::answer_after, 1},  // status register 2
    {0x15, Shape::answer_after, 1},  // status register 3
    {0x90, Shape::answer_after, 4},  // manufacturer and device id
    {0xAB, Shape::answer_after, 4},  // release power-down, device id
    {0x4B, Shape::answer_after, 5},  // unique id: four dummy bytes
    {0x5A, Shape::answer_after, 5},  // SFDP: address and a dummy byte
    {0x48, Shape::answer_after, 5},  // security registers: address and a dummy byte
    {0x02, Shape::program, 4},       // page program
    {0x06, Shape::write_only, 0},    // write enable
    {0x04, Shape::write_only, 0},    // write disable
    {0x50, Shape::write_only, 0},    // write enable for volatile status
    {0x01, Shape::write_only, 0},    // write status registers
    {0x31, Shape::write_only, 0},    // write status register 2
    {0x11, Shape::write_only, 0},    // write status register 3
    {0x20, Shape::write_only, 0},    // 4 KiB sector erase
    {0x52, Shape::write_only, 0},    // 32 KiB block erase
    {0xD8, Shape::write_only, 0},    // 64 KiB block erase
    {0x60, Shape::write_only, 0},    // chip erase
    {0xC7, Shape::write_only, 0},    // chip erase
    {0xB9, Shape::write_only, 0},    // power-down
    {0x66, Shape::write_only, 0},    // enable reset
    {0x99, Shape::write_only, 0},    // reset
};

constexpr uint8_t kWriteEnable = 0x06;
constexpr uint8_t kReadStatus = 0x05;
constexpr uint8_t kStatusBusy = 0x01;
constexpr uint8_t kStatusWriteEnabled = 0x02;
constexpr size_t kAddressBytes = 3;
// A page program's latch: its address wraps inside the 256-byte page, and of more than 256 data
// bytes the last 256 count.
constexpr size_t kPageBytes = 256;
// Between two pieces of a page program the flash is busy for tPP: 0.8 ms typical, 3 ms at most.
constexpr auto kPieceBusyLimit = std::chrono::milliseconds(50);

// A page program longer than the board writes at once: the whole transaction, run in pieces.
struct SplitProgram {
    std::vector<uint8_t> transaction;
};
using Step = std::variant<Command, SplitProgram>;

uint32_t address_of(std::span<const uint8_t> transaction) {
    return static_cast<uint32_t>(transaction[1]) << 16 | static_cast<uint32_t>(transaction[2]) << 8 | transaction[3];
}

void put_address(std::vector<uint8_t>& out, uint32_t address) {
    for (int shift = 16; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(address >> shift));
}

// One O_SPIOP: `sent` out, then `answer` in.
Command spi_operation(std::span<const uint8_t> sent, std::span<uint8_t> answer) {
    Command command{{kSpiOperation}, answer};
    put_le(command.out, static_cast<uint32_t>(sent.size()), 3);
    put_le(command.out, static_cast<uint32_t>(answer.size()), 3);
    command.out.insert(command.out.end(), sent.begin(), sent.end());
    return command;
}

// The steps of one transaction, whose answers go into its own bytes; nothing, with the reason,
// when it can neither go as it is nor be split.
std::optional<std::vector<Step>> plan(std::span<uint8_t> transaction, const Limits& limits, std::string& reason) {
    const uint8_t opcode = transaction[0];
    const auto known = std::find_if(std::begin(kKnown), std::end(kKnown), [&](const Known& k) { return k.opcode == opcode; });
    if (known == std::end(kKnown)) {
        reason = "opcode " + hex_byte(opcode) +
                 " is no command this library knows the answer of: a serprog board writes, then reads, so it must know "
                 "where the command ends";
        return std::nullopt;
    }
    const size_t length = transaction.size();
    const bool host_only = known->shape == Shape::write_only || known->shape == Shape::program;
    const size_t sent = host_only ? length : std::min(known->sent, length);
    const size_t answer = length - sent;
    if (sent <= limits.write && answer <= limits.read)
        return std::vector<Step>{spi_operation(transaction.first(sent), transaction.subspan(sent))};
    if (known->shape == Shape::read && sent <= limits.write) {
        std::vector<Step> steps;
        for (size_t done = 0; done < answer; done += limits.read) {
            std::vector<uint8_t> out{opcode};
            put_address(out, address_of(transaction) + static_cast<uint32_t>(done));
            out.insert(out.end(), transaction.begin() + 1 + kAddressBytes, transaction.begin() + static_cast<std::ptrdiff_t>(sent));
            steps.emplace_back(spi_operation(out, transaction.subspan(sent + done, std::min(limits.read, answer - done))));
        }
        return steps;
    }
    if (known->shape == Shape::program && limits.write > known->sent)
        return std::vector<Step>{SplitProgram{{transaction.begin(), transaction.end()}}};
    reason = "opcode " + hex_byte(opcode) + " with " + std::to_string(length) + " bytes: the board takes at most " +
             std::to_string(limits.write) + " bytes out and " + std::to_string(limits.read) +
             " in at once, and this command cannot be split";
    return std::nullopt;
}

class Runner {
public:
    explicit Runner(Board& board) : board_(board) {}

    void add(Command command) { pending_.push_back(std::move(command)); }
    void flush() {
        if (pending_.empty()) return;
        board_.run(pending_);
        pending_.clear();
    }
    Outcome program(const std::vector<uint8_t>& transaction);

private:
    // One SPI operation on its own, answered before the next.
    void send(const std::vector<uint8_t>& sent, std::span<uint8_t> answer = {});
    uint8_t status();

    Board& board_;
    std::vector<Command> pending_;
};

void Runner::send(const std::vector<uint8_t>& sent, std::span<uint8_t> answer) {
    Command command = spi_operation(sent, answer);
    board_.run(std::span(&command, 1));
}

uint8_t Runner::status() {
    uint8_t value = 0;
    send({kReadStatus}, std::span(&value, 1));
    return value;
}

// The flash takes several programs within one page: each piece gets the write enable the
// program's own gave the first. A flash that had no write enable ignores the program, and is
// left to ignore its first piece alone.
Outcome Runner::program(const std::vector<uint8_t>& transaction) {
    const uint8_t opcode = transaction[0];
    const uint32_t address = address_of(transaction);
    const size_t header = 1 + kAddressBytes;
    const size_t data = transaction.size() - header;
    const size_t skipped = data > kPageBytes ? data - kPageBytes : 0;
    const uint32_t page = address & ~static_cast<uint32_t>(kPageBytes - 1);
    size_t offset = (address + skipped) % kPageBytes;
    const bool enabled = (status() & kStatusWriteEnabled) != 0;
    const size_t most = board_.limits().write - header;
    for (size_t done = skipped; done < data;) {
        const size_t length = std::min({most, data - done, kPageBytes - offset});
        if (done != skipped) {
            for (const auto until = Clock::now() + kPieceBusyLimit;;) {
                const uint8_t now = status();
                if ((now & kStatusBusy) == 0) break;
                if (Clock::now() >= until)
                    return {false, "the flash stayed busy after a piece of the page program at " + hex_byte(static_cast<uint8_t>(page >> 16)) +
                                       hex_byte(static_cast<uint8_t>(page >> 8)) + hex_byte(static_cast<uint8_t>(page)) +
                                       " (status " + hex_byte(now) + ")"};
            }
            send({kWriteEnable});
        }
        std::vector<uint8_t> piece{opcode};
        put_address(piece, page | static_cast<uint32_t>(offset));
        piece.insert(piece.end(), transaction.begin() + static_cast<std::ptrdiff_t>(header + done),
                     transaction.begin() + static_cast<std::ptrdiff_t>(header + done + length));
        send(piece);
        if (!enabled) break;
        done += length;
        offset = (offset + length) % kPageBytes;
    }
    return {};
}

}  // namespace

Outcome run_transactions(Board& board, std::span<uint8_t> bytes, std::span<const uint32_t> lengths) {
    std::vector<Step> steps;
    size_t at = 0;
    for (const uint32_t length : lengths) {
        std::string reason;
        auto planned = plan(bytes.subspan(at, length), board.limits(), reason);
        if (!planned) return {false, reason};
        steps.insert(steps.end(), std::make_move_iterator(planned->begin()), std::make_move_iterator(planned->end()));
        at += length;
    }
    // The steps hold what goes out; what the flash does not answer reads as the undriven line.
    std::fill(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(at), kUndriven);
    Runner runner(board);
    for (Step& step : steps) {
        if (auto* command = std::get_if<Command>(&step)) {
            runner.add(std::move(*command));
            continue;
        }
        runner.flush();
        if (Outcome outcome = runner.program(std::get<SplitProgram>(step).transaction); !outcome.done) return outcome;
    }
    runner.flush();
    return {};
}

}  // namespace serprog
