/*
 * Chooses and enters the working folder, then carries errors and warnings to the log and standard
 * error. enter_working_folder sets the quiet flag that the reporting functions read, and the last
 * error's text is kept for the reason of a command's end.
 */
#include "Session.h"

#include <cstdarg>
#include <cstdio>
#include <system_error>

#include "Escape.h"
#include "ch341_wrapper.h"
#include "platform.h"
#if defined(_WIN32)
#include "user_folder.h"
#endif

namespace fs = std::filesystem;

namespace {

// False until enter_working_folder runs, so an error reported earlier goes to the log alone.
bool quiet_run = false;
std::string last_error;

}  // namespace

fs::path choose_working_folder(bool library_named) {
    std::error_code error;
    const fs::path start = fs::current_path(error);
    const fs::path user = platform::per_user_folder();
#if defined(_WIN32)
    // A folder without dll\ (C:\, the Downloads folder) is no working folder: nothing is put into
    // it. The per-user one is, as for the installed window, and is made when missing.
    const bool start_is_one = fs::is_directory(start / "dll", error);
#else
    // Elsewhere there is no such test: the start folder will do when a library is named or it
    // holds its own.
    const bool start_is_one = true;
#endif
    if (start_is_one && (library_named || fs::exists(start / working_folder_library(start), error))) return start;
    if (!user.empty() && fs::exists(user / working_folder_library(user), error)) return user;
#if defined(_WIN32)
    if (!start_is_one && !user.empty() && make_user_folder(user)) return user;
#endif
    return start;
}

void enter_working_folder(const fs::path& folder, bool quiet) {
    quiet_run = quiet;
    std::error_code error;
    // Moved before the log is opened, so that the log starts in the new folder; when the move
    // fails it starts in the old one.
    fs::current_path(folder, error);
    log_open();
    log_echo(!quiet);
    if (error) {
        // Copied now, because the call below reuses error.
        const std::string reason = error.message();
        report_error("cannot work in %s (%s); working in %s", platform::utf8_of(folder).c_str(), reason.c_str(),
                     platform::utf8_of(fs::current_path(error)).c_str());
        return;
    }
    log_info("working folder %s", platform::utf8_of(folder).c_str());
}

void report_error(const char* format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
    const std::string text = vformat_text(format, arguments);
    va_end(arguments);
    log_error("%s", text.c_str());
    report_logged_error(text);
}

void report_warning(const std::string& text) {
    log_warn("%s", text.c_str());
    if (quiet_run) platform::write_text(stderr, "nimbrel: " + escaped(text) + "\n");
}

void report_logged_error(const std::string& text) {
    last_error = text;
    // Without --quiet the log's echo has shown the text already, and printing it here would double
    // it.
    if (quiet_run) platform::write_text(stderr, "nimbrel: " + escaped(text) + "\n");
}

std::string last_reported_error() { return last_error; }
