// nimbrel.exe on a console, as a user in cmd.exe sees it, read back from the console's screen
// buffer: a read draws its progress bars in place with no escape sequence left on the screen
// (wine's console takes the virtual-terminal mode and still shows the sequences as they are),
// the log's lines stand as the log file has them, names in German, Cyrillic and CJK letters
// show as they are, and the console's code page and mode are as before once nimbrel has ended.
//
//   console_check.exe NIMBREL_EXE      in a working folder with the adapter at dll\CH341DLL.DLL
//
// The console is a window under wine: run it on a display. One line per check, then
// "N passed, N failed"; the exit status is 1 when any check failed.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Wide enough that no line of the log wraps.
constexpr SHORT kColumns = 300;
constexpr SHORT kRows = 400;
constexpr DWORD kNimbrelLimitMs = 60000;
constexpr char kLastBar[] = "read 2/2   [##############################] 100%  69632/69632 bytes";

int passed = 0;
int failed = 0;

// To standard output as the check was started with: the C runtime keeps it when the process
// moves to a console of its own.
void check(bool ok, const std::string& what) {
    ++(ok ? passed : failed);
    std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
    std::fflush(stdout);
}

std::string utf8(const std::wstring& text) {
    std::string bytes(text.size() * 4, '\0');
    bytes.resize(static_cast<size_t>(WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                                         bytes.data(), static_cast<int>(bytes.size()), nullptr, nullptr)));
    return bytes;
}

// The screen buffer's rows up to the cursor's, blanks at their ends cut off.
std::vector<std::wstring> screen_rows(HANDLE console) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    GetConsoleScreenBufferInfo(console, &info);
    std::vector<std::wstring> rows;
    for (SHORT y = 0; y <= info.dwCursorPosition.Y; ++y) {
        std::wstring row(static_cast<size_t>(info.dwSize.X), L' ');
        DWORD got = 0;
        ReadConsoleOutputCharacterW(console, row.data(), static_cast<DWORD>(row.size()), COORD{0, y}, &got);
        row.erase(row.find_last_not_of(L' ') + 1);
        rows.push_back(row);
    }
    return rows;
}

std::vector<std::string> file_lines(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Runs the command line on this process's console; its exit status, or -1.
long run_on_console(std::wstring command) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process) == 0) {
        return -1;
    }
    DWORD status = static_cast<DWORD>(-1);
    if (WaitForSingleObject(process.hProcess, kNimbrelLimitMs) != WAIT_OBJECT_0) TerminateProcess(process.hProcess, 1);
    GetExitCodeProcess(process.hProcess, &status);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return static_cast<long>(status);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) return 2;
    FreeConsole();
    check(AllocConsole() != 0, "a console of its own");
    const HANDLE console = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       nullptr, OPEN_EXISTING, 0, nullptr);
    SetConsoleScreenBufferSize(console, COORD{kColumns, kRows});
    const UINT code_page = GetConsoleOutputCP();
    DWORD mode = 0;
    GetConsoleMode(console, &mode);

    const long status = run_on_console(L"\"" + std::wstring(argv[1]) + L"\" read back.bin");
    check(status == 0, "nimbrel.exe read back.bin ends with status 0 (" + std::to_string(status) + ")");

    const std::vector<std::wstring> rows = screen_rows(console);
    const bool controls = std::any_of(rows.begin(), rows.end(), [](const std::wstring& row) {
        return std::any_of(row.begin(), row.end(), [](wchar_t c) { return c < L' ' || c == 0x7F; });
    });
    check(!rows.empty() && !controls, "no escape sequence or other control character on the screen");
    std::vector<std::string> shown;
    std::transform(rows.begin(), rows.end(), std::back_inserter(shown), utf8);
    check(std::find(shown.begin(), shown.end(), kLastBar) != shown.end(),
          std::string("the last bar stands on a line of its own: \"") + kLastBar + "\"");

    // Each log line on the screen as the log file has it: nothing of a bar left on it, the
    // working folder's name (German, Cyrillic and CJK letters) as it is.
    std::vector<std::string> logged;
    std::copy_if(shown.begin(), shown.end(), std::back_inserter(logged),
                 [](const std::string& row) { return row.rfind("20", 0) == 0; });
    const std::vector<std::string> log_file = file_lines("Data/Log/NimbrelProgrammer.log");
    check(!logged.empty() && logged == log_file, "the log's " + std::to_string(log_file.size()) +
                                                     " lines stand on the screen as the log file has them (" +
                                                     std::to_string(logged.size()) + " there)");
    std::wstring folder(MAX_PATH * 4, L'\0');
    folder.resize(GetCurrentDirectoryW(static_cast<DWORD>(folder.size()), folder.data()));
    const std::string said = "INFO working folder " + utf8(folder);
    check(std::any_of(logged.begin(), logged.end(),
                      [&](const std::string& row) { return row.size() >= said.size() && row.ends_with(said); }),
          "the screen shows \"" + said + "\"");

    DWORD mode_after = 0;
    GetConsoleMode(console, &mode_after);
    check(GetConsoleOutputCP() == code_page && mode_after == mode,
          "the console's code page and mode are as before (" + std::to_string(GetConsoleOutputCP()) + ", " +
              std::to_string(mode_after) + ")");
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
