// Reading a file whole, for the catalogue readers and the archive.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

// The whole content of a file; nothing when it cannot be opened or read. At least `spare` bytes
// of capacity are left beyond the text unless the file grew while it was read, for a parser that
// reads ahead past the end and would otherwise need a copy.
std::optional<std::string> ReadWholeFile(const std::filesystem::path& path, size_t spare = 0);
