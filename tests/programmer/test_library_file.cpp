// The machine a Windows library was built for, read from the header of files laid out as a
// linker writes them: the bitness message of a DLL that Windows refuses rests on it.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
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

// The maker's download brings a 32-bit CH341DLL.DLL and a 64-bit CH341DLLA64.DLL side by side; an
// operator may copy either, both, or a renamed copy into dll\. A program takes the one of its own
// bitness whatever it is named, and one that finds none names what each file there is.
TEST(LibraryFile, TheMakersFileOfTheProgramsBitnessIsTakenWhicheverNameItHas) {
    constexpr uint16_t k32 = 0x014C;
    constexpr uint16_t k64 = 0x8664;
    constexpr uint16_t kNoPe = 0;
    struct Case {
        const char* name;
        std::optional<uint16_t> ch341dll;  // what CH341DLL.DLL is, when it is there (kNoPe: no PE file)
        std::optional<uint16_t> a64;       // what CH341DLLA64.DLL is
        LibraryMachine program;
        const char* taken;
        const char* said;  // beside the file taken: what the other is; or, of another bitness, the refusal
    };
    const Case cases[] = {
        {"the maker's two, 64-bit program", k32, k64, LibraryMachine::x64, "CH341DLLA64.DLL",
         "CH341DLL.DLL beside it is a 32-bit library"},
        {"the maker's two, 32-bit program", k32, k64, LibraryMachine::x86, "CH341DLL.DLL",
         "CH341DLLA64.DLL beside it is a 64-bit library"},
        {"a 64-bit CH341DLL.DLL alone", k64, {}, LibraryMachine::x64, "CH341DLL.DLL", ""},
        {"a 32-bit one renamed CH341DLLA64.DLL", k64, k32, LibraryMachine::x86, "CH341DLLA64.DLL",
         "CH341DLL.DLL beside it is a 64-bit library"},
        {"CH341DLL.DLL no library, 64-bit program", kNoPe, k64, LibraryMachine::x64, "CH341DLLA64.DLL",
         "CH341DLL.DLL beside it is no library for 32-bit or 64-bit Windows"},
        {"the 64-bit one alone, 32-bit program", {}, k64, LibraryMachine::x86, "CH341DLLA64.DLL",
         "it is a 64-bit library, and this program is 32-bit: take the -win64 download of Nimbrel Programmer, or put "
         "the maker's 32-bit library, CH341DLL.DLL, into dll\\"},
        {"two 32-bit ones, 64-bit program", k32, k32, LibraryMachine::x64, "CH341DLL.DLL",
         "it is a 32-bit library (CH341DLLA64.DLL beside it is a 32-bit library), and this program is 64-bit: take the "
         "-win32 download of Nimbrel Programmer, or put the maker's 64-bit library, CH341DLLA64.DLL, into dll\\"},
        {"none", {}, {}, LibraryMachine::x64, "CH341DLL.DLL", ""},
    };
    for (const Case& c : cases) {
        TempFolder folder;
        const auto put = [&](const char* name, std::optional<uint16_t> machine) {
            if (machine) write_file(folder.path() / name, *machine == kNoPe ? std::vector<uint8_t>{'n', 'o'} : pe_file(*machine));
        };
        put("CH341DLL.DLL", c.ch341dll);
        put("CH341DLLA64.DLL", c.a64);
        const std::string taken = maker_library_for(folder.path(), c.program);
        EXPECT_EQ(taken, c.taken) << c.name;
        const auto file = folder.path() / taken;
        const LibraryMachine machine = library_machine_of(file);
        const bool other_bitness = machine != LibraryMachine::unknown && machine != c.program;
        EXPECT_EQ(other_bitness ? bitness_refusal(file, c.program) : maker_libraries_beside(file), c.said) << c.name;
    }
}
