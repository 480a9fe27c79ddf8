#include "library_file.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <fstream>

#include "platform.h"

namespace fs = std::filesystem;

namespace {

// The DOS header starts "MZ" and keeps at 0x3C the offset of the PE signature "PE\0\0", which
// the machine field follows; both little-endian.
constexpr std::streamoff kPeOffsetAt = 0x3C;
constexpr uint16_t kMachineI386 = 0x014C;
constexpr uint16_t kMachineAmd64 = 0x8664;

// The maker ships its 32-bit library as CH341DLL.DLL and its 64-bit one as CH341DLLA64.DLL.
constexpr const char* kMakerNames[] = {"CH341DLL.DLL", "CH341DLLA64.DLL"};

template <size_t N>
bool read_at(std::ifstream& in, std::streamoff offset, std::array<unsigned char, N>& bytes) {
    in.seekg(offset);
    in.read(reinterpret_cast<char*>(bytes.data()), N);
    return in.gcount() == static_cast<std::streamsize>(N);
}

// Windows matches file names whatever their case.
bool same_name(const fs::path& file, const char* name) {
    const std::string said = platform::utf8_of(file.filename());
    return std::equal(said.begin(), said.end(), name, name + std::char_traits<char>::length(name),
                      [](char a, char b) { return std::toupper(static_cast<unsigned char>(a)) == b; });
}

bool is_file(const fs::path& file) {
    std::error_code error;
    return fs::is_regular_file(file, error);
}

}  // namespace

LibraryMachine library_machine_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::array<unsigned char, 2> mz{};
    std::array<unsigned char, 4> pe_offset{};
    std::array<unsigned char, 6> pe{};
    if (!read_at(in, 0, mz) || mz[0] != 'M' || mz[1] != 'Z' || !read_at(in, kPeOffsetAt, pe_offset)) {
        return LibraryMachine::unknown;
    }
    const uint32_t offset = pe_offset[0] | pe_offset[1] << 8 | pe_offset[2] << 16 | static_cast<uint32_t>(pe_offset[3]) << 24;
    if (!read_at(in, offset, pe) || pe[0] != 'P' || pe[1] != 'E' || pe[2] != 0 || pe[3] != 0) return LibraryMachine::unknown;
    switch (pe[4] | pe[5] << 8) {
        case kMachineI386: return LibraryMachine::x86;
        case kMachineAmd64: return LibraryMachine::x64;
        default: return LibraryMachine::unknown;
    }
}

const char* machine_text(LibraryMachine machine) {
    switch (machine) {
        case LibraryMachine::x86: return "a 32-bit library";
        case LibraryMachine::x64: return "a 64-bit library";
        case LibraryMachine::unknown: break;
    }
    return "no library for 32-bit or 64-bit Windows";
}

std::string maker_library_for(const fs::path& folder, LibraryMachine machine) {
    for (const char* name : kMakerNames) {
        if (library_machine_of(folder / name) == machine) return name;
    }
    for (const char* name : kMakerNames) {
        if (is_file(folder / name)) return name;
    }
    return kMakerNames[0];
}

std::string maker_libraries_beside(const fs::path& file) {
    std::string said;
    for (const char* name : kMakerNames) {
        const fs::path other = file.parent_path() / name;
        if (same_name(file, name) || !is_file(other)) continue;
        said += std::string(said.empty() ? "" : ", ") + name + " beside it is " + machine_text(library_machine_of(other));
    }
    return said;
}

std::string bitness_refusal(const fs::path& file, LibraryMachine program) {
    const bool wide = program == LibraryMachine::x64;
    const std::string beside = maker_libraries_beside(file);
    return std::string("it is ") + machine_text(library_machine_of(file)) + (beside.empty() ? "" : " (" + beside + ")") +
           ", and this program is " + (wide ? "64-bit: take the -win32" : "32-bit: take the -win64") +
           " download of Nimbrel Programmer, or put the maker's " +
           (wide ? "64-bit library, CH341DLLA64.DLL," : "32-bit library, CH341DLL.DLL,") + " into dll\\";
}
