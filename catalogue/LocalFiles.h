// File steps shared by the readers and the store operations.
#pragma once

#include <optional>
#include <string>

// The whole content of a file; nothing when it cannot be opened or read.
std::optional<std::string> ReadWholeFile(const std::string& path);

// Copies `source` over `stored` with its modification and access times and permission bits.
// The copy is made beside `stored` and renamed over it, so a failure at any step leaves the old
// stored file whole; the side copy never outlives the call.
bool ReplaceStoredFile(const std::string& source, const std::string& stored);
