// Driving the flash model as an adapter does: one chip-select-low period a frame.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "HexBytes.h"
#include "SpiFlash.h"

// Selects, exchanges every byte of `tx`, deselects; the bytes that came back.
inline std::vector<uint8_t> transact(flashmodel::SpiFlash& flash, const std::vector<uint8_t>& tx) {
    std::vector<uint8_t> rx;
    flash.select();
    for (const uint8_t byte : tx) rx.push_back(flash.exchange(byte));
    flash.deselect();
    return rx;
}

// "20 0F F0 00": an opcode and its address, high byte first.
inline std::string addressed(uint8_t opcode, uint32_t address) {
    char text[16];
    std::snprintf(text, sizeof text, "%02X %02X %02X %02X", opcode, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
                  address & 0xFF);
    return text;
}

// One write-enabled frame (hex) run to its end: with timing none, one status read finishes it.
inline void run_enabled(flashmodel::SpiFlash& flash, std::string_view frame) {
    transact(flash, hex_bytes("06"));
    transact(flash, hex_bytes(frame));
    transact(flash, hex_bytes("05 00"));
}
