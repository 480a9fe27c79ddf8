// File steps shared by the readers and the store operations.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

// The whole content of a file; nothing when it cannot be opened or read. At least `spare` bytes
// of capacity are left beyond the text unless the file grew while it was read, for a parser that
// reads ahead past the end and would otherwise need a copy.
std::optional<std::string> ReadWholeFile(const std::string& path, size_t spare = 0);

// Copies `source` over `stored` with its modification and access times and permission bits.
// The copy is made beside `stored` and renamed over it, so a failure at any step leaves the old
// stored file whole; the side copy never outlives the call.
bool ReplaceStoredFile(const std::string& source, const std::string& stored);
