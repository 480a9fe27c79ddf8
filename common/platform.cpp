#include "platform.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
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
#include <fcntl.h>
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

std::string this_program_name() {
#if defined(_WIN32)
    std::wstring name(32768, L'\0');  // the longest path Windows has
    const DWORD length = GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
    name.resize(length);
    return std::filesystem::path(name).filename().string();
#else
    std::error_code error;
    const auto file = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string("this program") : file.filename().string();
#endif
}

unsigned long this_process_id() {
#if defined(_WIN32)
    return GetCurrentProcessId();
#else
    return static_cast<unsigned long>(getpid());
#endif
}

bool write_new_file(const std::filesystem::path& path, const void* data, std::size_t size, std::string& reason) {
    const auto* bytes = static_cast<const char*>(data);
#if defined(_WIN32)
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        reason = GetLastError() == ERROR_FILE_EXISTS ? "it exists already" : "Windows error " + std::to_string(GetLastError());
        return false;
    }
    bool written = true;
    for (std::size_t done = 0; written && done < size;) {
        DWORD wrote = 0;
        const auto chunk = static_cast<DWORD>(std::min<std::size_t>(size - done, 1u << 20));
        written = WriteFile(file, bytes + done, chunk, &wrote, nullptr) != 0 && wrote > 0;
        done += wrote;
    }
    if (!written) reason = "Windows error " + std::to_string(GetLastError());
    if (CloseHandle(file) == 0 && written) {
        written = false;
        reason = "Windows error " + std::to_string(GetLastError());
    }
#else
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        reason = errno == EEXIST ? "it exists already" : std::strerror(errno);
        return false;
    }
    bool written = true;
    for (std::size_t done = 0; written && done < size;) {
        const ssize_t wrote = ::write(fd, bytes + done, size - done);
        written = wrote > 0;
        if (written) done += static_cast<std::size_t>(wrote);
    }
    if (!written) reason = std::strerror(errno);
    // A full disk can show only when the data reach it.
    const bool synced = fsync(fd) == 0;
    const int sync_error = errno;
    const bool closed = close(fd) == 0;
    if (written && !(synced && closed)) {
        written = false;
        reason = std::strerror(synced ? errno : sync_error);
    }
#endif
    if (!written) {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
    return written;
}

bool stderr_is_terminal() {
#if defined(_WIN32)
    return _isatty(_fileno(stderr)) != 0;
#else
    return isatty(STDERR_FILENO) == 1;
#endif
}

}  // namespace platform
