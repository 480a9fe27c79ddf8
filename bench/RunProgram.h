// Runs a program of the build as an operator would, output dropped, and times it.
#pragma once

#include <chrono>
#include <string>
#include <vector>

// The wall time of one run of `program` with `arguments` in the working folder, in seconds, or a
// negative value when it did not exit 0.
double time_program(const char* program, const std::vector<std::string>& arguments);
// The wall time of `program` run once with each of `runs`, all at the same time, until the last
// one ends; negative when one of them did not exit 0.
double time_programs(const char* program, const std::vector<std::vector<std::string>>& runs);

// The wall time from `start` to now, in seconds.
inline double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
