// What a Windows library file says of itself in its header (the PE format): the machine it was
// built for. Windows refuses a DLL of the other bitness with no more than error 193
// (ERROR_BAD_EXE_FORMAT), as it does a file that is no DLL at all; the header tells which it is.
#pragma once

#include <filesystem>

enum class LibraryMachine { unknown, x86, x64 };

// The machine field of the file's PE header; unknown when the file cannot be read, is no PE
// file, or is built for another machine (ARM, say).
LibraryMachine library_machine_of(const std::filesystem::path& path);
