/*
 * Chooses and enters the working folder and keeps the process-wide state of error reporting: the
 * quiet flag and the last error's text. enter_working_folder has to run before the errors that
 * --quiet should still show, since it sets that flag. Each reported error replaces the one before
 * it.
 */
#include "Session.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "Escape.h"

namespace fs = std::filesystem;

namespace {

constexpr char kLibrary[] = "dll/CH341DLL.DLL";
constexpr char kFolderName[] = "NimbrelProgrammer";

bool quiet_run = false;
std::string last_error;

// The folder the window's launcher prepares: the Start-menu entry's working folder on Windows.
// Empty when the environment does not say where it is.
fs::path per_user_folder() {
#if defined(_WIN32)
    const char* local_app_data = std::getenv("LOCALAPPDATA");
    if (local_app_data == nullptr || *local_app_data == '\0') return {};
    return fs::path(local_app_data) / kFolderName;
#else
    // The base directory rules pass over an empty or relative XDG_DATA_HOME.
    const char* data_home = std::getenv("XDG_DATA_HOME");
    if (data_home != nullptr && fs::path(data_home).is_absolute()) return fs::path(data_home) / kFolderName;
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return {};
    return fs::path(home) / ".local" / "share" / kFolderName;
#endif
}

}  // namespace

fs::path choose_working_folder(bool library_named) {
    std::error_code error;
    const fs::path start = fs::current_path(error);
    // A lookup that fails counts as a missing library, so an unreadable folder is passed over
    // without an error.
    if (library_named || fs::exists(start / kLibrary, error)) return start;
    const fs::path user = per_user_folder();
    if (!user.empty() && fs::exists(user / kLibrary, error)) return user;
    return start;
}

void enter_working_folder(const fs::path& folder, bool quiet) {
    quiet_run = quiet;
    std::error_code error;
    // The move comes before log_open, so that the log starts in the new folder. If the move fails,
    // the log is opened all the same and the error goes into it.
    fs::current_path(folder, error);
    log_open();
    log_echo(!quiet);
    if (error) {
        // Copied first, because the fs::current_path call below reuses and overwrites `error`.
        const std::string reason = error.message();
        report_error("cannot work in %s (%s); working in %s", folder.string().c_str(), reason.c_str(),
                     fs::current_path(error).string().c_str());
        return;
    }
    log_info("working folder %s", folder.string().c_str());
}

void report_error(const char* format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
    const std::string text = vformat_text(format, arguments);
    va_end(arguments);
    log_error("%s", text.c_str());
    report_logged_error(text);
}

void report_logged_error(const std::string& text) {
    last_error = text;
    // Without --quiet the log's echo has shown the text already, and printing it here would show
    // it twice.
    if (quiet_run) std::fprintf(stderr, "nimbrel: %s\n", escaped(text).c_str());
}

std::string last_reported_error() { return last_error; }
