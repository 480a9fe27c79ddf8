#include "platform.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <thread>

#if defined(_WIN32)
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <string>
#include <timeapi.h>
#else
#include <pthread.h>
#include <sys/prctl.h>
#include <unistd.h>
#endif

namespace platform {

#if defined(_WIN32)
namespace {

using SetThreadDescription_t = HRESULT(WINAPI*)(HANDLE, PCWSTR);

// SetThreadDescription exists from Windows 10 1607 on, and the mingw-w64 headers do not declare
// it: looked up at run time, so the program still starts on an older Windows (threads unnamed).
SetThreadDescription_t find_set_thread_description() {
    const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    if (kernel == nullptr) return nullptr;
    return reinterpret_cast<SetThreadDescription_t>(
        reinterpret_cast<void*>(GetProcAddress(kernel, "SetThreadDescription")));
}

}  // namespace
#endif

namespace {
// Only string literals are passed in, so the pointer stays valid.
thread_local const char* thread_name = "main";
}  // namespace

const char* this_thread_name() { return thread_name; }

void name_this_thread(const char* name) {
    thread_name = name;
#if defined(_WIN32)
    static const SetThreadDescription_t set_description = find_set_thread_description();
    if (set_description == nullptr) return;
    std::wstring wide(name, name + std::char_traits<char>::length(name));
    set_description(GetCurrentThread(), wide.c_str());
#else
    pthread_setname_np(pthread_self(), name);
#endif
}

std::tm utc_calendar(std::time_t seconds) {
    std::tm calendar{};
#if defined(_WIN32)
    gmtime_s(&calendar, &seconds);
#else
    gmtime_r(&seconds, &calendar);
#endif
    return calendar;
}

std::tm local_calendar(std::time_t seconds) {
    std::tm calendar{};
#if defined(_WIN32)
    localtime_s(&calendar, &seconds);
#else
    localtime_r(&seconds, &calendar);
#endif
    return calendar;
}

std::string utc_time_text(std::chrono::system_clock::time_point when, const char* format) {
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count() % 1000;
    const std::tm utc = utc_calendar(std::chrono::system_clock::to_time_t(when));
    char text[64];
    const size_t length = std::strftime(text, sizeof text, format, &utc);
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03dZ", static_cast<int>(millis));
    return std::string(text, length) + fraction;
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void use_fine_timers() {
#if defined(_WIN32)
    timeBeginPeriod(1);
#else
    constexpr unsigned long kSlackNs = 1000;
    prctl(PR_SET_TIMERSLACK, kSlackNs, 0, 0, 0);
#endif
}

#if defined(_WIN32)
namespace {

std::wstring wide_of(std::string_view text) {
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    std::wstring wide(static_cast<size_t>(MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0)), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), static_cast<int>(wide.size()));
    return wide;
}

}  // namespace

std::filesystem::path path_from_utf8(std::string_view text) { return wide_of(text); }

std::string utf8_of(std::wstring_view wide) {
    if (wide.empty()) return {};
    const int size = static_cast<int>(wide.size());
    std::string text(static_cast<size_t>(WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr)), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, text.data(), static_cast<int>(text.size()), nullptr, nullptr);
    return text;
}

// With Windows' own separators: "./Data/Backup" and a file name in it are ".\Data\Backup\NAME".
std::string utf8_of(const std::filesystem::path& path) {
    std::filesystem::path native = path;
    return utf8_of(std::wstring_view(native.make_preferred().native()));
}
#else
std::filesystem::path path_from_utf8(std::string_view text) { return std::filesystem::path(text); }
std::string utf8_of(const std::filesystem::path& path) { return path.string(); }
#endif

std::filesystem::path per_user_folder() {
    constexpr char kFolderName[] = "NimbrelProgrammer";
#if defined(_WIN32)
    // Wide: the narrow environment is in the ANSI code page, which may not hold the user's name.
    const wchar_t* local_app_data = _wgetenv(L"LOCALAPPDATA");
    if (local_app_data == nullptr || *local_app_data == L'\0') return {};
    return std::filesystem::path(local_app_data) / kFolderName;
#else
    // The base directory rules pass over an empty or relative XDG_DATA_HOME.
    const char* data_home = std::getenv("XDG_DATA_HOME");
    if (data_home != nullptr && std::filesystem::path(data_home).is_absolute()) {
        return std::filesystem::path(data_home) / kFolderName;
    }
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return {};
    return std::filesystem::path(home) / ".local" / "share" / kFolderName;
#endif
}

std::filesystem::path this_program_file() {
#if defined(_WIN32)
    std::wstring name(32768, L'\0');  // the longest path Windows has
    const DWORD length = GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
    name.resize(length);
    return name;
#else
    std::error_code error;
    auto file = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : file;
#endif
}

std::string this_program_name() {
    const std::filesystem::path file = this_program_file();
    return file.empty() ? std::string("this program") : utf8_of(file.filename());
}

unsigned long this_process_id() {
#if defined(_WIN32)
    return GetCurrentProcessId();
#else
    return static_cast<unsigned long>(getpid());
#endif
}

bool stderr_is_terminal() {
#if defined(_WIN32)
    return _isatty(_fileno(stderr)) != 0;
#else
    return isatty(STDERR_FILENO) == 1;
#endif
}

#if defined(_WIN32)
namespace {

// The standard handle when it is a console (not a file, a pipe or NUL), else nothing.
HANDLE console_at(DWORD which) {
    const HANDLE handle = GetStdHandle(which);
    DWORD mode = 0;
    return GetConsoleMode(handle, &mode) != 0 ? handle : nullptr;
}

// Whether the console carries out escape sequences once asked to: those of Windows 10 1511 and
// later do, older ones refuse the mode, and some take it and show the sequences as they are
// (wine's). Tried on a screen buffer of its own, which is never shown: a sequence carried out
// leaves the cursor where it was.
bool console_carries_out_escapes() {
    const HANDLE buffer = CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                                    nullptr, CONSOLE_TEXTMODE_BUFFER, nullptr);
    if (buffer == INVALID_HANDLE_VALUE) return false;
    constexpr char kResetAttributes[] = "\033[0m";
    DWORD written = 0;
    CONSOLE_SCREEN_BUFFER_INFO info{};
    const bool carried_out = SetConsoleMode(buffer, ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 &&
                             WriteConsoleA(buffer, kResetAttributes, sizeof kResetAttributes - 1, &written, nullptr) != 0 &&
                             GetConsoleScreenBufferInfo(buffer, &info) != 0 && info.dwCursorPosition.X == 0;
    CloseHandle(buffer);
    return carried_out;
}

}  // namespace

bool stderr_takes_escapes() {
    const HANDLE console = console_at(STD_ERROR_HANDLE);
    DWORD mode = 0;
    return console != nullptr && GetConsoleMode(console, &mode) != 0 && (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

ConsoleEscapes::ConsoleEscapes() {
    const HANDLE error = console_at(STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (error != nullptr && GetConsoleMode(error, &mode) != 0 && (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) == 0 &&
        console_carries_out_escapes() && SetConsoleMode(error, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) {
        previous_mode_ = mode;
        mode_changed_ = true;
    }
}

ConsoleEscapes::~ConsoleEscapes() {
    if (mode_changed_) SetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), previous_mode_);
}

void write_text(std::FILE* stream, std::string_view text) {
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    DWORD mode = 0;
    if (handle == INVALID_HANDLE_VALUE || GetConsoleMode(handle, &mode) == 0) {
        std::fwrite(text.data(), 1, text.size(), stream);
        std::fflush(stream);
        return;
    }
    // What the runtime still holds goes first.
    std::fflush(stream);
    const std::wstring wide = wide_of(text);
    DWORD written = 0;
    WriteConsoleW(handle, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
}
#else
bool stderr_takes_escapes() {
    const char* term = std::getenv("TERM");
    return stderr_is_terminal() && (term == nullptr || std::string_view(term) != "dumb");
}

ConsoleEscapes::ConsoleEscapes() = default;
ConsoleEscapes::~ConsoleEscapes() = default;

void write_text(std::FILE* stream, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}
#endif

}  // namespace platform
