#include "Log.h"

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include <sys/stat.h>
#if defined(_WIN32)
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include "Escape.h"
#include "platform.h"

namespace fs = std::filesystem;

namespace {

constexpr char kFileName[] = "NimbrelProgrammer.log";
constexpr char kOldFileName[] = "NimbrelProgrammer.log.1";
// A bug report needs the last few updates, not a week of presence ticks: two files of 1 MiB.
constexpr long long kMaxFileBytes = 1 << 20;

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

struct LogState {
    std::mutex lock;
    fs::path folder;
    std::unique_ptr<std::FILE, FileCloser> file;
    bool echo = true;
    std::string status;  // the status line on standard error now; "" when none
    bool write_failed = false;  // a line was lost: said once on standard error, until log_open again
    std::function<void(LogLevel)> before_line;
};

// Erases the status line `shown` from the terminal: back to its start, then clear to the line's
// end where the terminal carries out escape sequences, else blanks over it and back again.
std::string clear_status(const std::string& shown) {
    if (platform::stderr_takes_escapes()) return "\r\033[K";
    std::string blanks(shown.size() + 2, ' ');
    blanks.front() = '\r';
    blanks.back() = '\r';
    return blanks;
}

// `text` on standard error, over and under the status line when one is drawn.
void echo_beside_status(const LogState& log, const std::string& text) {
    platform::write_text(stderr, log.status.empty() ? text : clear_status(log.status) + text + log.status);
}

LogState& state() {
    // Never destroyed: a worker may still log while static objects are torn down at exit.
    static auto* log = new LogState;
    return *log;
}

bool open_file(LogState& log) {
    const fs::path path = log.folder / kFileName;
#if defined(_WIN32)
    std::FILE* file = _wfopen(path.c_str(), L"ab");
#else
    // Never through a link planted in the log's folder: the lines would land in its target.
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    std::FILE* file = descriptor < 0 ? nullptr : ::fdopen(descriptor, "ab");
    if (file == nullptr && descriptor >= 0) ::close(descriptor);
#endif
    if (file == nullptr) return false;
    // Unbuffered: each line goes out in one write, whose count tells how much of it the disk took.
    std::setvbuf(file, nullptr, _IONBF, 0);
    log.file.reset(file);
    return true;
}

// Takes off the end of the file the `written` bytes of a line that did not fit, unless another
// process has appended since: no line of the file stops in the middle. False when they stay.
bool cut_back(const LogState& log, std::size_t written) {
#if defined(_WIN32)
    const int descriptor = _fileno(log.file.get());
    struct _stat64 opened {};
    const long long end = _lseeki64(descriptor, 0, SEEK_CUR);
    return end >= 0 && _fstat64(descriptor, &opened) == 0 && opened.st_size == end &&
           _chsize_s(descriptor, end - static_cast<long long>(written)) == 0;
#else
    const int descriptor = fileno(log.file.get());
    struct stat opened {};
    const off_t end = ::lseek(descriptor, 0, SEEK_CUR);
    return end >= 0 && fstat(descriptor, &opened) == 0 && opened.st_size == end &&
           ::ftruncate(descriptor, end - static_cast<off_t>(written)) == 0;
#endif
}

// One line into the file, whole or not at all. The first line that does not go in is said on
// standard error: a full disk must not silently cost the lines of the next failed update.
void append_line(LogState& log, const std::string& line) {
    std::FILE* file = log.file.get();
    const std::size_t written = std::fwrite(line.data(), 1, line.size(), file);
    if (written == line.size()) return;
    std::string reason = std::strerror(errno);
    std::clearerr(file);
    if (written > 0 && !cut_back(log, written)) reason += "; the part written stays at its end";
    if (log.write_failed) return;
    log.write_failed = true;
    const std::string said = format_text("log: a line could not be written to %s (%s); lines that do not fit are "
                                         "left out of it\n",
                                         platform::utf8_of(log.folder / kFileName).c_str(), reason.c_str());
    echo_beside_status(log, said);
}

void reopen(LogState& log) {
    log.file.reset();
    if (!open_file(log)) {
        platform::write_text(stderr, "log: cannot reopen " + platform::utf8_of(log.folder / kFileName) +
                                         "; logging to standard error only\n");
    }
}

// The size of the log file as every process appending to it has left it (the window and a
// command line may share a working folder); -1 when its name no longer leads to the file this
// process has open, because another process moved that aside.
long long size_on_disk(const LogState& log) {
    const fs::path path = log.folder / kFileName;
#if defined(_WIN32)
    // An open file cannot be renamed on Windows: the name still leads to this process's file.
    struct _stat64 named {};
    return _wstat64(path.c_str(), &named) == 0 ? named.st_size : -1;
#else
    struct stat named {};
    struct stat opened {};
    if (stat(path.c_str(), &named) != 0 || fstat(fileno(log.file.get()), &opened) != 0) return -1;
    if (named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) return -1;
    return named.st_size;
#endif
}

// Moves a full file aside; the old .1 goes (rename over an existing file fails on Windows). When
// another process has just done so, its new file is taken instead.
void rotate(LogState& log) {
    if (size_on_disk(log) >= 0) {
        log.file.reset();
        std::error_code error;
        fs::remove(log.folder / kOldFileName, error);
        fs::rename(log.folder / kFileName, log.folder / kOldFileName, error);
    }
    reopen(log);
}

// Seconds east of UTC at `now`, from the local and UTC calendars of the same instant.
long utc_offset_seconds(const std::tm& local, std::time_t now) {
    const std::tm utc = platform::utc_calendar(now);
    // The two calendars are at most a day apart; across a year end that day is the year's.
    const long day_diff = local.tm_year == utc.tm_year ? local.tm_yday - utc.tm_yday : (local.tm_year > utc.tm_year ? 1 : -1);
    return ((day_diff * 24 + local.tm_hour - utc.tm_hour) * 60 + local.tm_min - utc.tm_min) * 60;
}

// ISO 8601 local time of `seconds`, with milliseconds when `millis` is not negative.
std::string iso_local_time(std::time_t seconds, int millis) {
    const std::tm local = platform::local_calendar(seconds);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
    char fraction[8] = "";
    if (millis >= 0) std::snprintf(fraction, sizeof fraction, ".%03d", millis % 1000);
    const long offset = utc_offset_seconds(local, seconds);
    const long magnitude = offset < 0 ? -offset : offset;
    char text[64];
    std::snprintf(text, sizeof text, "%s%s%c%02ld:%02ld", date, fraction, offset < 0 ? '-' : '+', magnitude / 3600,
                  magnitude / 60 % 60);
    return text;
}

std::string timestamp() {
    const auto now = std::chrono::system_clock::now();
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    return iso_local_time(std::chrono::system_clock::to_time_t(now), static_cast<int>(millis));
}

const char* level_name(LogLevel level) {
    switch (level) {
        case LogLevel::debug: return "DEBUG";
        case LogLevel::info: return "INFO";
        case LogLevel::warn: return "WARN";
        case LogLevel::error: return "ERROR";
    }
    return "INFO";
}

}  // namespace

std::string local_time_text(std::time_t seconds) { return iso_local_time(seconds, -1); }

void log_loaded_image(const std::string& path, const char* how, std::size_t size, const std::string& sha256) {
    log_info("firmware loaded (%s): %s, %zu bytes, SHA-256 %s", how, path.c_str(), size, sha256.c_str());
}

void log_open(const fs::path& folder) {
    LogState& log = state();
    std::lock_guard guard(log.lock);
    log.file.reset();
    log.folder = folder;
    log.write_failed = false;
    std::error_code error;
    fs::create_directories(folder, error);
    if (!open_file(log)) {
        platform::write_text(stderr, "log: cannot write " + platform::utf8_of(folder / kFileName) +
                                         "; logging to standard error only\n");
    }
}

void log_echo(bool on) {
    LogState& log = state();
    std::lock_guard guard(log.lock);
    log.echo = on;
}

fs::path log_file() {
    LogState& log = state();
    std::lock_guard guard(log.lock);
    return log.file ? log.folder / kFileName : fs::path();
}

void log_before_line(std::function<void(LogLevel)> hook) {
    LogState& log = state();
    std::lock_guard guard(log.lock);
    log.before_line = std::move(hook);
}

void log_line(LogLevel level, const std::string& text) {
    LogState& log = state();
    std::function<void(LogLevel)> before_line;
    {
        std::lock_guard guard(log.lock);
        before_line = log.before_line;
    }
    // Before the line's time is taken: what it draws comes first.
    if (before_line) before_line(level);
    // Formatted before the lock: the lock covers the write alone. Texts carry what servers and
    // archives said; escaped, no part of one can pose as a line of its own.
    const std::string line =
        timestamp() + " [" + platform::this_thread_name() + "] " + level_name(level) + " " + escaped(text) + "\n";
    std::lock_guard guard(log.lock);
    if (log.echo) {
        echo_beside_status(log, line);
    }
    if (!log.file) return;
    long long size = size_on_disk(log);
    if (size < 0) {
        reopen(log);
        if (!log.file) return;
        size = size_on_disk(log);
    }
    if (size + static_cast<long long>(line.size()) > kMaxFileBytes) {
        rotate(log);
        if (!log.file) return;
    }
    append_line(log, line);
}

void log_status_line(const std::string& text) {
    LogState& log = state();
    std::lock_guard guard(log.lock);
    platform::write_text(stderr, clear_status(log.status) + text);
    log.status = text;
}

void log_status_done() {
    LogState& log = state();
    std::lock_guard guard(log.lock);
    if (log.status.empty()) return;
    log.status.clear();
    platform::write_text(stderr, "\n");
}

std::string vformat_text(const char* format, std::va_list arguments) {
    std::va_list copy;
    va_copy(copy, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length < 0) return format;
    std::vector<char> text(static_cast<size_t>(length) + 1);
    std::vsnprintf(text.data(), text.size(), format, arguments);
    return std::string(text.data(), static_cast<size_t>(length));
}

std::string format_text(const char* format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
    std::string text = vformat_text(format, arguments);
    va_end(arguments);
    return text;
}

#define NIMBREL_LOG_AT(name, level)                          \
    void name(const char* format, ...) {                     \
        std::va_list arguments;                              \
        va_start(arguments, format);                         \
        log_line(level, vformat_text(format, arguments));    \
        va_end(arguments);                                   \
    }
NIMBREL_LOG_AT(log_debug, LogLevel::debug)
NIMBREL_LOG_AT(log_info, LogLevel::info)
NIMBREL_LOG_AT(log_warn, LogLevel::warn)
NIMBREL_LOG_AT(log_error, LogLevel::error)
