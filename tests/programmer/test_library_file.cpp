// The machine a Windows library was built for, read from the header of files laid out as a
// linker writes them: the bitness message of a DLL that Windows refuses rests on it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "SimWorkdir.h"
#include "library_file.h"

namespace {

// A DOS stub of 0x80 bytes, "MZ" first and the PE header's offset at 0x3C, then the signature
// and the machine field.
std::vector<uint8_t> pe_file(uint16_t machine, uint32_t pe_offset = 0x80, const char* signature = "PE\0\0") {
    std::vector<uint8_t> bytes(pe_offset + 24, 0);
    bytes[0] = 'M';
    bytes[1] = 'Z';
    for (int i = 0; i < 4; ++i) bytes[0x3C + i] = static_cast<uint8_t>(pe_offset >> (8 * i));
    for (int i = 0; i < 4; ++i) bytes[pe_offset + i] = static_cast<uint8_t>(signature[i]);
    bytes[pe_offset + 4] = static_cast<uint8_t>(machine);
    bytes[pe_offset + 5] = static_cast<uint8_t>(machine >> 8);
    return bytes;
}

std::vector<uint8_t> cut(std::vector<uint8_t> bytes, size_t size) {
    bytes.resize(size);
    return bytes;
}

}  // namespace

TEST(LibraryFile, TheMachineFieldOfThePeHeaderTellsTheBitness) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        LibraryMachine machine;
    };
    std::vector<uint8_t> not_mz = pe_file(0x8664);
    not_mz[0] = 'Z';
    const std::vector<Case> cases = {
        {"32-bit (i386)", pe_file(0x014C), LibraryMachine::x86},
        {"64-bit (AMD64)", pe_file(0x8664), LibraryMachine::x64},
        {"the header far into the file", pe_file(0x8664, 0x1F000), LibraryMachine::x64},
        {"ARM64", pe_file(0xAA64), LibraryMachine::unknown},
        {"no MZ", not_mz, LibraryMachine::unknown},
        {"no PE signature", pe_file(0x8664, 0x80, "NE\0\0"), LibraryMachine::unknown},
        {"cut inside the machine field", cut(pe_file(0x8664), 0x85), LibraryMachine::unknown},
        {"cut before the header's offset", cut(pe_file(0x8664), 0x3E), LibraryMachine::unknown},
        {"an offset past the end", cut(pe_file(0x8664, 0x10000), 0x100), LibraryMachine::unknown},
        {"an ELF library", {0x7F, 'E', 'L', 'F', 2, 1, 1, 0}, LibraryMachine::unknown},
        {"empty", {}, LibraryMachine::unknown},
    };
    TempFolder folder;
    for (const Case& c : cases) {
        const auto path = folder.path() / "CH341DLL.DLL";
        write_file(path, c.bytes);
        EXPECT_EQ(library_machine_of(path), c.machine) << c.name;
    }
    EXPECT_EQ(library_machine_of(folder.path() / "missing.dll"), LibraryMachine::unknown);
}
