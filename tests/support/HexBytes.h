// Bytes written as hex, the way a logic analyser shows a frame ("9F 00 00 00") or the
// simulated adapter's trace does ("9F000000"), and the frame of an addressed flash command.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

inline std::vector<uint8_t> hex_bytes(std::string_view text) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == ' ') continue;
        bytes.push_back(static_cast<uint8_t>(std::stoul(std::string(text.substr(i, 2)), nullptr, 16)));
        ++i;
    }
    return bytes;
}

// `length` bytes: the opcode, its 24-bit address high byte first, then zeros (a dummy byte, data
// to program or room for what a read brings back).
inline std::vector<uint8_t> addressed_frame(uint8_t opcode, uint32_t address, size_t length) {
    std::vector<uint8_t> frame(length, 0x00);
    frame[0] = opcode;
    frame[1] = static_cast<uint8_t>(address >> 16);
    frame[2] = static_cast<uint8_t>(address >> 8);
    frame[3] = static_cast<uint8_t>(address);
    return frame;
}
