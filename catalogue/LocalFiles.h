// The store operations' file step: replacing a stored catalogue file whole.
#pragma once

#include <string>

// Copies `source` over `stored` with its modification and access times and permission bits.
// The copy is made beside `stored` and renamed over it, so a failure at any step leaves the old
// stored file whole; the side copy never outlives the call.
bool ReplaceStoredFile(const std::string& source, const std::string& stored);
