// The two parts a VTX carries, by JEDEC id, and what each keeps in its status registers: the
// flash presence check accepts these ids and no other, and the protection decoder reads each
// part's registers by its row.
#pragma once

struct FlashPart {
    int jedec;         // manufacturer, memory type, capacity code
    const char* name;  // as the log names it
    // Status register 1 (05h): BP0-BP2, TB and SEC protect (bits 2 to 6); SRP0 is bit 7.
    int protect_bits1;
    int srp0;
    // Status register 2 (35h, the second data byte of 01h).
    int srp1;
    int quad_enable;     // QE: /WP and /HOLD become IO2 and IO3
    int security_locks;  // LB1-LB3: one-time fuses of the security registers; a 0 written never clears one
    int complement;      // CMP: the protected span becomes the rest of the array
    int suspend;         // SUS: read only, an erase or program is suspended
    // The datasheet's typical page program time, in microseconds: what a status poll waits
    // before it asks.
    int page_program_us;
};

// The row of `jedec`; nullptr for a part that is not accepted.
const FlashPart* flash_part(int jedec);
