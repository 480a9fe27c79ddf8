// What every command of the command line shares: its exit codes, its options, the working
// folder and how it reports an error.
#pragma once

#include <filesystem>
#include <string>

#include "AdapterChoice.h"
#include "Log.h"

enum Exit : int {
    kExitDone = 0,
    kExitFailed = 1,      // the operation was tried and failed
    kExitUsage = 2,       // bad input: nothing was touched
    kExitNoAdapter = 3,   // no adapter, no accepted flash, another process holds the adapter or its lock fails
    kExitNetwork = 4,     // the network or the catalogue failed; nothing was touched
    kExitProtected = 5,   // refused: the flash is write-protected, nothing touched; nimbrel unprotect, then again
    kExitStopped = 130,   // a stop request (Ctrl+C, SIGTERM, SIGHUP) before the flash was touched
};

// The parsed command line. Paths are absolute, taken against the folder the program started in,
// since the working folder may be another one.
struct Options {
    AdapterChoice adapter;  // --library, --adapter, --port, --baud, --spi-clock
    bool adapter_named = false;  // --adapter was given: the operator's word for which adapter
    double wait_seconds = 0;
    bool quiet = false;
    bool json = false;
    bool force = false;  // read, download -o: replace a file that is there; update: an image of 0xFF only
    // read
    std::filesystem::path file;
    bool whole_flash = false;
    // update, verify
    std::filesystem::path image;
    std::string sha256;  // the image's SHA-256 must be this (lower-case hex); "" unchecked
    bool skip_same = false;
    std::string model;         // also download's MODEL
    bool model_given = false;  // --model, even with an empty name
    int target_id = -1;
    bool keep_target = false;
    bool no_backup = false;
    // restore
    std::filesystem::path backup;
    // releases, download
    bool refresh = false;
    std::string release;
    std::filesystem::path output;  // download -o: where the firmware is copied
};

// The working folder: the start folder when it holds its adapter library (./dll/CH341DLL.DLL, see
// working_folder_library) or when another library was named; else the per-user folder
// (platform::per_user_folder) when that one holds its library; else the start folder. On Windows
// a start folder without dll\ never is: the per-user folder is then, made when missing.
std::filesystem::path choose_working_folder(bool library_named);
// Moves into `folder`, starts the log there (echoed unless quiet) and says which folder it is.
void enter_working_folder(const std::filesystem::path& folder, bool quiet);

// An error: into the log, and on standard error even when --quiet silenced the log's echo.
void report_error(const char* format, ...) NIMBREL_PRINTF(1);
// A warning: into the log, and on standard error even when --quiet silenced the log's echo; not
// the reason of the command's end.
void report_warning(const std::string& text);
// An error the log has said already: on standard error only when --quiet silenced the log's echo.
void report_logged_error(const std::string& text);
// The text of the error reported last ("" when none): the reason of a command's end.
std::string last_reported_error();
