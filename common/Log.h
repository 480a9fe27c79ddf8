// The program's one log: ./Data/Log/NimbrelProgrammer.log below the working folder, the same
// lines on standard error. A line: local time (ISO 8601 with milliseconds and UTC offset), the
// thread's name, a level, the text.
//
//   2026-12-18T19:40:12.345+01:00 [ch341] ERROR update: read-back differs at 0x000010 ...
//
// Writing takes one short lock around one write, so a worker is never held up by another for
// longer than that; callers must not log while they hold a lock of their own (the catalogue's).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

enum class LogLevel { debug, info, warn, error };

// Starts the log in `folder` (created when missing), appending to NimbrelProgrammer.log there;
// a file that reaches 1 MiB is moved to NimbrelProgrammer.log.1 and a new one started. When the
// folder cannot be written the log says so once on standard error and goes on there alone.
// Called again, it closes the previous file first (tests work in many folders).
void log_open(const std::filesystem::path& folder = "./Data/Log/");
// Whether lines are echoed to standard error (default yes); the command line's --quiet clears it.
void log_echo(bool on);
// Where the log is being written; empty while it writes to standard error alone.
std::filesystem::path log_file();

void log_line(LogLevel level, const std::string& text);

// A status line kept at the bottom of a terminal (a progress bar), drawn in place on standard
// error: a log line echoed meanwhile clears it, is printed, and the status line is drawn again
// below it, so the two never run into one line. log_status_done leaves the last one standing and
// moves on to a new line.
void log_status_line(const std::string& text);
void log_status_done();
// Called before every line is logged, on the thread that logs it, outside the log's lock, with
// the line's level; an empty one: nothing. The command line's bar catches up with an operation
// that another thread runs, so that the line that ends a step stands after that step's bar.
void log_before_line(std::function<void(LogLevel)> hook);

// "firmware loaded (how): path, size and SHA-256" of the bytes loaded, so a log shows which bytes
// went into which VTX.
void log_loaded_image(const std::string& path, const char* how, std::size_t size, const std::string& sha256);

// ISO 8601 local time with its UTC offset, to the second, as the log writes times it reports.
std::string local_time_text(std::time_t seconds);

#if defined(__MINGW32__)
// mingw's C++ runtime formats with its own ISO printf, not the system's.
#define NIMBREL_PRINTF(format_index) __attribute__((format(gnu_printf, format_index, format_index + 1)))
#elif defined(__GNUC__)
#define NIMBREL_PRINTF(format_index) __attribute__((format(printf, format_index, format_index + 1)))
#else
#define NIMBREL_PRINTF(format_index)
#endif

// printf-style helpers: the compiler checks the arguments against the format.
std::string format_text(const char* format, ...) NIMBREL_PRINTF(1);
// format_text for a function that takes the arguments itself.
std::string vformat_text(const char* format, std::va_list arguments);
void log_debug(const char* format, ...) NIMBREL_PRINTF(1);
void log_info(const char* format, ...) NIMBREL_PRINTF(1);
void log_warn(const char* format, ...) NIMBREL_PRINTF(1);
void log_error(const char* format, ...) NIMBREL_PRINTF(1);
