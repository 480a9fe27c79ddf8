// Bytes mirrored, for a chip that shifts the other bit first than the caller asked for.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

namespace ch341usb {

constexpr std::array<uint8_t, 256> make_reversed() {
    std::array<uint8_t, 256> table{};
    for (unsigned b = 0; b < 256; ++b) {
        unsigned r = 0;
        for (unsigned bit = 0; bit < 8; ++bit) r |= ((b >> bit) & 1u) << (7 - bit);
        table[b] = static_cast<uint8_t>(r);
    }
    return table;
}

inline constexpr std::array<uint8_t, 256> kReversed = make_reversed();

// Copies n bytes, mirrored when `reverse`.
inline void copy_bytes(const uint8_t* from, size_t n, uint8_t* to, bool reverse) {
    if (reverse) {
        std::transform(from, from + n, to, [](uint8_t b) { return kReversed[b]; });
    } else {
        std::copy(from, from + n, to);
    }
}

}  // namespace ch341usb
