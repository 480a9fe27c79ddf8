// A board that speaks the serial flasher protocol (serprog), version 1: one command byte, its
// parameters, and an answer that starts with ACK (then the command's data) or NAK. Every
// multi-byte number is little endian; lengths are 24-bit.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "SerialPort.h"

namespace serprog {

// The commands a host of an SPI flash needs.
enum Opcode : uint8_t {
    kNop = 0x00,
    kQueryInterface = 0x01,
    kQueryCommands = 0x02,
    kQueryName = 0x03,
    kQuerySerialBuffer = 0x04,
    kQueryBusTypes = 0x05,
    kQueryWriteLimit = 0x08,
    kSyncNop = 0x10,
    kQueryReadLimit = 0x11,
    kSetBusType = 0x12,
    kSpiOperation = 0x13,
    kSetSpiClock = 0x14,
    kSetPinState = 0x15,
};

// One command: its bytes as sent (the command byte first) and the room for the data that follows
// its ACK.
struct Command {
    std::vector<uint8_t> out;
    std::span<uint8_t> answer;
};

// What one SPI operation may carry, and how many bytes may be on their way to the board before
// it has answered them.
struct Limits {
    size_t write = 0;          // slen
    size_t read = 0;           // rlen
    size_t serial_buffer = 0;  // 0: one command at a time
};

class Board {
public:
    // Synchronises with the board on `port` (named `port_name` in reasons) and asks who it is:
    // interface version 1, its commands, an SPI bus, its name and its limits. Throws LinkError
    // with the reason when it does not answer so, or is no board for an SPI flash.
    Board(std::unique_ptr<SerialPort> port, std::string port_name);
    // Lets go of the flash's pins when it took them, as far as the board still answers.
    ~Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    // Selects the SPI bus, sets the clock (the fastest the board offers at or below `clock_hz`,
    // 0 for its fastest of all) and drives the flash's pins.
    void take_flash(uint32_t clock_hz);
    // Sets the fastest SPI clock the board offers at or below `hz`, which clock_hz() tells from
    // then on. Without the command, nothing changes.
    void set_clock(uint32_t hz);
    // One NOP, answered: the board is there.
    void ping();
    // Sends the commands, as many at once as the board's serial buffer takes, and checks and
    // takes in each answer. Throws LinkError at the first that is not answered as it must be.
    void run(std::span<Command> commands);

    const std::string& name() const { return name_; }
    const Limits& limits() const { return limits_; }
    uint32_t clock_hz() const { return clock_hz_; }
    bool has(uint8_t opcode) const { return (commands_[opcode / 8] >> (opcode % 8) & 1) != 0; }

private:
    void synchronise();
    void identify();
    // One command with no parameter and an answer of `length` bytes, when the board has it.
    std::vector<uint8_t> ask(Opcode opcode, size_t length);
    [[noreturn]] void fail(const std::string& what) const;

    std::unique_ptr<SerialPort> port_;
    std::string port_name_;
    std::array<uint8_t, 32> commands_{};
    std::string name_;
    Limits limits_;
    uint32_t clock_hz_ = 0;
    bool drives_pins_ = false;
    std::vector<uint8_t> received_;
};

// The 24-bit and 32-bit little-endian numbers of the protocol.
void put_le(std::vector<uint8_t>& out, uint32_t value, int bytes);
uint32_t get_le(std::span<const uint8_t> bytes);
// A byte as the reasons show it: two hex digits.
std::string hex_byte(uint8_t value);

}  // namespace serprog
