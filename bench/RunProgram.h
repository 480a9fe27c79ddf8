// Runs a program of the build as an operator would, output dropped, and times it.
#pragma once

#include <string>
#include <vector>

// The wall time of one run of `program` with `arguments` in the working folder, in seconds, or a
// negative value when it did not exit 0.
double time_program(const char* program, const std::vector<std::string>& arguments);
