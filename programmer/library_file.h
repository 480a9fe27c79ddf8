// What a Windows library file says of itself in its header (the PE format): the machine it was
// built for. Windows refuses a DLL of the other bitness with no more than error 193
// (ERROR_BAD_EXE_FORMAT), as it does a file that is no DLL at all; the header tells which it is,
// and which of the maker's two files in dll\ a program of either bitness can load.
#pragma once

#include <filesystem>
#include <string>

enum class LibraryMachine { unknown, x86, x64 };

// The machine field of the file's PE header; unknown when the file cannot be read, is no PE
// file, or is built for another machine (ARM, say).
LibraryMachine library_machine_of(const std::filesystem::path& path);

#if defined(_WIN64)
inline constexpr LibraryMachine kThisMachine = LibraryMachine::x64;
#elif defined(_WIN32)
inline constexpr LibraryMachine kThisMachine = LibraryMachine::x86;
#endif

// "a 32-bit library", "a 64-bit library", or for any other file "no library for 32-bit or 64-bit
// Windows".
const char* machine_text(LibraryMachine machine);

// The maker ships its 32-bit library as CH341DLL.DLL and its 64-bit one as CH341DLLA64.DLL, side
// by side in its download. Of those in `folder`: the name of the first built for `machine`,
// whichever of the two names it has; else the first that is there, whose binding then says why it
// will not do; else CH341DLL.DLL.
std::string maker_library_for(const std::filesystem::path& folder, LibraryMachine machine);

// What the maker's files beside `file` (in its folder, by the other name) are:
// "CH341DLL.DLL beside it is a 32-bit library"; "" when there is none.
std::string maker_libraries_beside(const std::filesystem::path& file);

// Why `file`, of the other bitness than a program built for `program`, does not load, and what to
// take instead: "it is a 32-bit library, and this program is 64-bit: take the -win32 download ...",
// naming the maker's other file beside it and what it is.
std::string bitness_refusal(const std::filesystem::path& file, LibraryMachine program);
