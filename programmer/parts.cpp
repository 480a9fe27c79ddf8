#include "parts.h"

namespace {

// Both hold 8 Mbit with the W25Q80's command set. The 0x5E part is sold as its drop-in and keeps
// the same two status registers bit for bit; each gets its own row all the same, so a part whose
// registers differ is added as a row and not as a guess in the decoder.
constexpr FlashPart kParts[] = {
    {0xEF4014, "W25Q80", 0x7C, 0x80, 0x01, 0x02, 0x38, 0x40, 0x80, 800},
    {0x5E6014, "5E6014 (W25Q80 compatible)", 0x7C, 0x80, 0x01, 0x02, 0x38, 0x40, 0x80, 800},
};

}  // namespace

const FlashPart* flash_part(int jedec) {
    for (const FlashPart& part : kParts) {
        if (part.jedec == jedec) return &part;
    }
    return nullptr;
}
