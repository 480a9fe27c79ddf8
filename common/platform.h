// The few operating-system calls the workers need, behind one small door.
#pragma once

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>

// The systems the program is made for: the one it runs on, and the other whose texts (the
// manual page, commands to paste into a shell) it can still write.
enum class Platform { linux, windows };

#if defined(_WIN32)
inline constexpr Platform kThisPlatform = Platform::windows;
#else
inline constexpr Platform kThisPlatform = Platform::linux;
#endif

namespace platform {

// Paths as the program's text carries them (arguments, the log, JSON, messages): UTF-8 on every
// system. On Windows a narrow string made into a path is read in the ANSI code page (byte by
// byte, by mingw's C++ library), which garbles every name outside it, and path::string() gives
// the code page's bytes with some libraries: text becomes a path, and a path text, only here.
// On Linux a path is its bytes, as they are; on Windows bytes that are no UTF-8, and halves of a
// UTF-16 pair standing alone, become U+FFFD. A path is said with the system's separators.
std::filesystem::path path_from_utf8(std::string_view text);
std::string utf8_of(const std::filesystem::path& path);
#if defined(_WIN32)
// Windows' own text (UTF-16: arguments, the environment, file names) as UTF-8.
std::string utf8_of(std::wstring_view text);
#endif

// The user's own working folder, NimbrelProgrammer in %LOCALAPPDATA% on Windows, in
// $XDG_DATA_HOME (by default ~/.local/share) elsewhere; empty when the environment does not say
// where that is.
std::filesystem::path per_user_folder();

// Names the calling thread as debuggers and `top -H` show it (at most 15 characters on Linux),
// and as the log shows it.
void name_this_thread(const char* name);
// The name given by name_this_thread; "main" for a thread that was given none.
const char* this_thread_name();

// The calendar date and time of `seconds`, in UTC or in the local time zone.
std::tm utc_calendar(std::time_t seconds);
std::tm local_calendar(std::time_t seconds);

// A moment in UTC to the millisecond: the date and time as `format` (strftime's) gives them, then
// ".mmmZ": "20270102T034849.404Z" for "%Y%m%dT%H%M%S".
std::string utc_time_text(std::chrono::system_clock::time_point when, const char* format);

// Sleeps at least `ms` milliseconds.
void sleep_ms(int ms);

// Makes short sleeps of the calling thread end close to their time: the flash busy polls sleep
// 1 ms hundreds of times per update. On Linux the thread's timer slack (50 us by default) goes
// to 1 us; on Windows the system timer goes from 15.6 ms to 1 ms for the process.
void use_fine_timers();

// The running program's file, absolute; empty when the system does not say.
std::filesystem::path this_program_file();
// Its name without the folder ("nimbrel", "NimbrelProgrammer.exe").
std::string this_program_name();
unsigned long this_process_id();

// Whether standard error is a terminal, where progress can be redrawn in place.
bool stderr_is_terminal();
// Whether standard error is a terminal that carries out escape sequences ("\033[K" clears the
// rest of the line): on Linux one whose TERM is not "dumb"; on Windows a console with its
// virtual-terminal processing on, which ConsoleEscapes switches on where the console takes it.
bool stderr_takes_escapes();

// For as long as it lives, a Windows console on standard error carries out escape sequences
// where it can (virtual-terminal processing). The mode belongs to the console, which the shell
// shares: it goes back as it was. Elsewhere it does nothing: a terminal takes them as they come.
class ConsoleEscapes {
public:
    ConsoleEscapes();
    ~ConsoleEscapes();
    ConsoleEscapes(const ConsoleEscapes&) = delete;
    ConsoleEscapes& operator=(const ConsoleEscapes&) = delete;

private:
    unsigned long previous_mode_ = 0;
    bool mode_changed_ = false;
};

// Text in UTF-8 to standard output or error. A Windows console is given it as UTF-16
// (WriteConsoleW), which shows every letter whatever its code page; the C runtime would hand on
// the bytes for the code page to read (wine's splits them up on the way). Anything else, a file
// or a pipe, gets the bytes as they are.
void write_text(std::FILE* stream, std::string_view text);

}  // namespace platform
