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

int main() {
    // Catalogue side: the download mailbox and the placeholder catalogue are static and start
    // idle and empty. libcurl's global state must be set up once, before any thread exists.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    log_open();
    std::error_code error;
    log_info("Nimbrel Programmer %s starting in %s", NIMBREL_VERSION, platform::utf8_of(std::filesystem::current_path(error)).c_str());

    // Programmer side: the record, with the adapter library bound from ./dll/CH341DLL.DLL.
    ch341.emplace();

    std::thread programmer(ch341ThreadProc);
    std::thread window(UI_mainloop);
    std::thread download(DownloadThreadProc);
    programmer.join();
    window.join();
    download.join();
    return 0;
}
