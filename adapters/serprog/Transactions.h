// The programmer's SPI transactions on a serprog board. A transaction of ch341_api.h is full
// duplex: every byte clocked out has a byte clocked in, which replaces it. An SPI operation of
// serprog writes its bytes, then reads: so the library must know where each command ends and its
// answer begins, and it knows that for the SPI NOR commands it recognises by their opcode. While
// the host sends, the flash does not drive its output, and those bytes read 0xFF.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "Board.h"

namespace serprog {

struct Outcome {
    bool done = true;
    std::string reason;  // why not: refused before anything was sent, or the flash did not go on
};

// Runs transactions back to back in `bytes`, transaction k being lengths[k] bytes long, each in
// its own chip-select cycle and in order, as few exchanges with the board as its limits allow.
// A read longer than the board reads at once becomes reads of successive addresses; a page
// program longer than it writes at once becomes programs of its pieces, each after its own write
// enable. A transaction it cannot send as it is, nor split, refuses the whole lot before anything
// goes out. Throws LinkError when the board fails.
Outcome run_transactions(Board& board, std::span<uint8_t> bytes, std::span<const uint32_t> lengths);

}  // namespace serprog
