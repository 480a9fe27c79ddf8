#include "platform.h"

#include <chrono>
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

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void use_fine_timers() {
#if defined(_WIN32)
    timeBeginPeriod(1);
#else
    constexpr unsigned long kSlackNs = 1000;
    prctl(PR_SET_TIMERSLACK, kSlackNs, 0, 0, 0);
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
    return file.empty() ? std::string("this program") : file.filename().string();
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

}  // namespace platform
