// A COM port on Windows: opened with no sharing (a second opener gets ERROR_ACCESS_DENIED).
// Reads take only the bytes the driver holds (ClearCommError says how many), so they return at
// once; writes give up after a slice; a wait looks again every millisecond. The port's own
// "return at the first byte" time-outs (MAXDWORD, MAXDWORD, n) are not used: wine waits them out.
#include <windows.h>
#include <timeapi.h>

#include <algorithm>
#include <cwctype>
#include <utility>

#include "SerialPort.h"

namespace serprog {

namespace {

// A write waits at most this long for the driver to take bytes before the step reads what came:
// a board whose answers are not read stops taking commands. A write takes at most kWriteChunk.
constexpr DWORD kWriteSliceMs = 20;
constexpr size_t kWriteChunk = 4096;
// How often a wait looks at the port, with the system timer at 1 ms while a port is open.
constexpr DWORD kLookMs = 1;
// Far larger than the driver's default: a batch's answers arrive faster than one read a slice.
constexpr DWORD kQueueBytes = 65536;
constexpr wchar_t kDevicePrefix[] = L"\\\\.\\";

std::wstring wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

std::string said(const std::string& name, const std::string& what) { return "cannot open " + name + ": " + what; }

std::string windows_error(DWORD code) { return "Windows error " + std::to_string(code); }

// "COM5" of "com5" or "\\.\COM5".
std::string port_name(const std::string& path) {
    std::string name = path;
    if (name.starts_with("\\\\.\\")) name.erase(0, 4);
    std::transform(name.begin(), name.end(), name.begin(), [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); });
    return name;
}

}  // namespace

struct SerialPort::Native {
    HANDLE handle = INVALID_HANDLE_VALUE;
    bool fine_timer = timeBeginPeriod(kLookMs) == TIMERR_NOERROR;
    ~Native() {
        if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
        if (fine_timer) timeEndPeriod(kLookMs);
    }
};

SerialPort::SerialPort(std::string name, std::unique_ptr<Native> native) : name_(std::move(name)), native_(std::move(native)) {}
SerialPort::~SerialPort() = default;

bool usable_baud(long baud) { return baud > 0; }

SerialPort::Opened SerialPort::open(const std::string& path, long baud) {
    const std::string name = port_name(path);
    auto native = std::make_unique<Native>();
    native->handle = CreateFileW((kDevicePrefix + wide(name)).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
    if (native->handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            return {nullptr, false, said(name, "no such port")};
        if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION)
            return {nullptr, true, said(name, "another program holds it")};
        return {nullptr, false, said(name, windows_error(error))};
    }
    DCB settings{};
    settings.DCBlength = sizeof settings;
    if (!SetupComm(native->handle, kQueueBytes, kQueueBytes) || !GetCommState(native->handle, &settings))
        return {nullptr, false, said(name, "it is no serial port (" + windows_error(GetLastError()) + ")")};
    settings.BaudRate = static_cast<DWORD>(baud);
    settings.ByteSize = 8;
    settings.Parity = NOPARITY;
    settings.StopBits = ONESTOPBIT;
    settings.fBinary = TRUE;
    settings.fParity = FALSE;
    settings.fOutxCtsFlow = FALSE;
    settings.fOutxDsrFlow = FALSE;
    settings.fDsrSensitivity = FALSE;
    settings.fOutX = FALSE;
    settings.fInX = FALSE;
    settings.fNull = FALSE;
    settings.fAbortOnError = FALSE;
    // USB CDC boards take DTR as "a host has the port open", as Linux sets it at open.
    settings.fDtrControl = DTR_CONTROL_ENABLE;
    settings.fRtsControl = RTS_CONTROL_ENABLE;
    COMMTIMEOUTS timeouts{};
    timeouts.ReadTotalTimeoutConstant = kWriteSliceMs;
    timeouts.WriteTotalTimeoutConstant = kWriteSliceMs;
    if (!SetCommState(native->handle, &settings))
        return {nullptr, false, said(name, "baud rate " + std::to_string(baud) + ": " + windows_error(GetLastError()))};
    if (!SetCommTimeouts(native->handle, &timeouts))
        return {nullptr, false, said(name, windows_error(GetLastError()))};
    PurgeComm(native->handle, PURGE_RXCLEAR | PURGE_TXCLEAR);
    return {std::unique_ptr<SerialPort>(new SerialPort(name, std::move(native))), false, {}};
}

SerialPort::Moved SerialPort::step(std::span<const uint8_t> out, std::span<uint8_t> in, Clock::time_point until) {
    Moved moved;
    for (;;) {
        DWORD done = 0;
        // A write that runs out of time has written what it could.
        if (!out.empty() &&
            !WriteFile(native_->handle, out.data(), static_cast<DWORD>(std::min(out.size(), kWriteChunk)), &done, nullptr) &&
            GetLastError() != ERROR_TIMEOUT && GetLastError() != ERROR_SEM_TIMEOUT)
            gone(windows_error(GetLastError()));
        moved.written = done;
        DWORD errors = 0;
        COMSTAT status{};
        if (!ClearCommError(native_->handle, &errors, &status)) gone(windows_error(GetLastError()));
        if (status.cbInQue > 0 && !in.empty()) {
            done = 0;
            if (!ReadFile(native_->handle, in.data(), static_cast<DWORD>(std::min<size_t>(status.cbInQue, in.size())), &done,
                          nullptr))
                gone(windows_error(GetLastError()));
            moved.read = done;
        }
        if (moved.written != 0 || moved.read != 0 || Clock::now() >= until) return moved;
        Sleep(kLookMs);
    }
}

void SerialPort::discard_input() { PurgeComm(native_->handle, PURGE_RXCLEAR); }

std::vector<std::string> system_ports() {
    std::vector<std::string> ports;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) != ERROR_SUCCESS)
        return ports;
    for (DWORD index = 0;; ++index) {
        wchar_t value_name[256];
        DWORD name_length = 256;
        wchar_t data[64];
        DWORD data_bytes = sizeof data - sizeof(wchar_t);
        DWORD type = 0;
        const LONG result = RegEnumValueW(key, index, value_name, &name_length, nullptr, &type,
                                          reinterpret_cast<BYTE*>(data), &data_bytes);
        if (result == ERROR_NO_MORE_ITEMS) break;
        if (result != ERROR_SUCCESS || type != REG_SZ) continue;
        data[data_bytes / sizeof(wchar_t)] = L'\0';
        std::string name;
        for (const wchar_t* c = data; *c != L'\0'; ++c) name += static_cast<char>(*c < 128 ? *c : '?');
        ports.push_back(name);
    }
    RegCloseKey(key);
    return ports;
}

std::string canonical_port(const std::string& path) { return port_name(path); }

// Windows keeps no time of a port's making, and QueryDosDevice does not see every port (not one
// that wine maps through a link of its own in dosdevices): a port named counts as there, and its
// open says whether it is.
std::optional<Appearance> appearance_of(const std::string&) { return Appearance{}; }

}  // namespace serprog
