// Driving the flash model as an adapter does: one chip-select-low period a frame.
#pragma once

#include <cstdint>
#include <vector>

#include "SpiFlash.h"

// Selects, exchanges every byte of `tx`, deselects; the bytes that came back.
inline std::vector<uint8_t> transact(flashmodel::SpiFlash& flash, const std::vector<uint8_t>& tx) {
    std::vector<uint8_t> rx;
    flash.select();
    for (const uint8_t byte : tx) rx.push_back(flash.exchange(byte));
    flash.deselect();
    return rx;
}
