#include "library_file.h"

#include <array>
#include <cstdint>
#include <fstream>

namespace {

// The DOS header starts "MZ" and keeps at 0x3C the offset of the PE signature "PE\0\0", which
// the machine field follows; both little-endian.
constexpr std::streamoff kPeOffsetAt = 0x3C;
constexpr uint16_t kMachineI386 = 0x014C;
constexpr uint16_t kMachineAmd64 = 0x8664;

template <size_t N>
bool read_at(std::ifstream& in, std::streamoff offset, std::array<unsigned char, N>& bytes) {
    in.seekg(offset);
    in.read(reinterpret_cast<char*>(bytes.data()), N);
    return in.gcount() == static_cast<std::streamsize>(N);
}

}  // namespace

LibraryMachine library_machine_of(const std::filesystem::path& path) {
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
