// Reading a file whole, for the catalogue readers and the archive.
#pragma once

#include <optional>
#include <string>

// The whole content of a file; nothing when it cannot be opened or read.
std::optional<std::string> ReadWholeFile(const std::string& path);
