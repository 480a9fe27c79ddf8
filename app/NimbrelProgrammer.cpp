// Start-up and shutdown: the shared state is set up here before any thread exists, then the
// three threads start in order and this thread only waits for them.
#include <curl/curl.h>

#include <filesystem>
#include <thread>

#include "Download.h"
#include "Log.h"
#include "platform.h"
#include "version.h"
#include "ch341_wrapper.h"
#include "ui.h"

namespace {

#if defined(_WIN32)
// On Windows no launcher prepares the user's working folder. The program works in the folder it
// starts in when that has dll\ (the unpacked zip); started elsewhere (the installed program from
// its Start-menu entry, in its own folder), in %LOCALAPPDATA%\NimbrelProgrammer of whoever
// starts it, made with its dll\ when missing. The folder it started in when it moved, else empty.
std::filesystem::path enter_user_folder_unless_portable() {
    std::error_code error;
    const std::filesystem::path start = std::filesystem::current_path(error);
    const std::filesystem::path user = platform::per_user_folder();
    if (user.empty() || std::filesystem::is_directory(start / "dll", error)) return {};
    std::filesystem::create_directories(user / "dll", error);
    std::filesystem::current_path(user, error);
    return error ? std::filesystem::path() : start;
}
#endif

}  // namespace

int main() {
    // Catalogue side: the download mailbox and the placeholder catalogue are static and start
    // idle and empty. libcurl's global state must be set up once, before any thread exists.
    curl_global_init(CURL_GLOBAL_DEFAULT);
#if defined(_WIN32)
    const std::filesystem::path started_in = enter_user_folder_unless_portable();
#endif
    log_open();
    std::error_code error;
    log_info("Nimbrel Programmer %s starting in %s", NIMBREL_VERSION, platform::utf8_of(std::filesystem::current_path(error)).c_str());
#if defined(_WIN32)
    if (!started_in.empty()) {
        log_info("the folder it was started in, %s, has no dll\\: working in the user's folder",
                 platform::utf8_of(started_in).c_str());
    }
#endif

    // Programmer side: the record, with the adapter library bound from ./dll/ (working_folder_library).
    ch341.emplace();

    std::thread programmer(ch341ThreadProc);
    std::thread window(UI_mainloop);
    std::thread download(DownloadThreadProc);
    programmer.join();
    window.join();
    download.join();
    return 0;
}
