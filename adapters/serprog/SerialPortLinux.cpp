// A tty device on Linux: opened without becoming the controlling terminal, held with TIOCEXCL
// (later opens fail with EBUSY) and an flock (which also holds against root, whom TIOCEXCL lets
// through), and moved with poll and non-blocking reads and writes.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <utility>

#include "SerialPort.h"

namespace serprog {

namespace fs = std::filesystem;

namespace {

// Debian's group for serial ports, named when the device's own group has no name.
constexpr char kSerialGroup[] = "dialout";
// Where serial programs of the UUCP tradition (minicom, picocom with -l) leave LCK..<device>.
constexpr const char* kLockFolders[] = {"/run/lock", "/var/lock"};

// termios takes a speed as one of its B constants, not as the plain number, so each rate needs its
// own pair here.
struct BaudRate {
    long baud;
    speed_t speed;
};
constexpr BaudRate kBaudRates[] = {
    {300, B300},         {600, B600},         {1200, B1200},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},     {115200, B115200},
    {230400, B230400},   {460800, B460800},   {500000, B500000},   {576000, B576000},   {921600, B921600},
    {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000},
    {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

// Exact matches only: 9600 gives B9600, while 9601 gives nothing. usable_baud and open both ask
// here, so they accept the same rates.
std::optional<speed_t> speed_of(long baud) {
    for (const BaudRate& rate : kBaudRates) {
        if (rate.baud == baud) return rate.speed;
    }
    return std::nullopt;
}

// The group that may open the device: its own, when that group may read and write it.
std::optional<std::string> group_of(const std::string& path) {
    struct stat info {};
    // Both bits are needed: mode 0660 goes on to name the group, 0620 gives nothing, because
    // joining a group that cannot also read would not help.
    if (stat(path.c_str(), &info) != 0 || (info.st_mode & (S_IRGRP | S_IWGRP)) != (S_IRGRP | S_IWGRP)) return std::nullopt;
    std::string buffer(4096, '\0');
    group entry{};
    group* found = nullptr;
    if (getgrgid_r(info.st_gid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return kSerialGroup;
    // gr_name points into the local buffer, so the name is copied before the buffer goes.
    return std::string(found->gr_name);
}

// A live process that took the port the UUCP way: its id, from LCK..<device name>.
std::optional<long> uucp_holder(const std::string& path) {
    const std::string name = "LCK.." + fs::path(path).filename().string();
    for (const char* folder : kLockFolders) {
        std::ifstream in(fs::path(folder) / name);
        long pid = 0;
        // Signal 0 sends nothing and only asks whether the process exists; EPERM means it does,
        // under another user. A lock file left by a dead process therefore does not count. The pid
        // > 0 test comes first because kill takes zero and negative ids as process groups.
        if (in >> pid && pid > 0 && pid != getpid() && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM))
            return pid;
    }
    return std::nullopt;
}

std::string said(const std::string& path, const char* what) { return "cannot open " + path + ": " + what; }

}  // namespace

struct SerialPort::Native {
    int fd = -1;
    // Each failed return in open closes the descriptor through here, which lets go of the flock as
    // well.
    ~Native() {
        if (fd >= 0) close(fd);
    }
};

SerialPort::SerialPort(std::string name, std::unique_ptr<Native> native) : name_(std::move(name)), native_(std::move(native)) {}
// Defaulted here and not in the header, because unique_ptr can only delete Native where the type
// is complete.
SerialPort::~SerialPort() = default;

bool usable_baud(long baud) { return speed_of(baud).has_value(); }

SerialPort::Opened SerialPort::open(const std::string& path, long baud) {
    auto native = std::make_unique<Native>();
    // O_NONBLOCK keeps the open from waiting for a carrier and later lets step write without
    // blocking. O_CLOEXEC keeps a program started from this process from inheriting the
    // descriptor, and with it the lock.
    native->fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (native->fd < 0) {
        // Kept at once, since the calls made for the message, such as stat in group_of, may
        // overwrite errno.
        const int error = errno;
        if (error == ENOENT || error == ENXIO || error == ENODEV) return {nullptr, false, said(path, "no such port")};
        if (error == EBUSY) return {nullptr, true, said(path, "another program holds it")};
        if (error == EACCES || error == EPERM) {
            const auto group = group_of(path);
            return {nullptr, false,
                    said(path, "permission denied") +
                        (group ? "; serial ports are opened by the group " + *group + ": sudo adduser $USER " + *group +
                                     ", then log in again"
                               : "")};
        }
        return {nullptr, false, said(path, std::strerror(error))};
    }
    if (isatty(native->fd) == 0) return {nullptr, false, said(path, "it is no serial port")};
    // The holder checks come before tcsetattr and tcflush, so a port refused here keeps its
    // holder's settings and queued bytes.
    if (flock(native->fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return {nullptr, true, said(path, "another program holds it")};
        return {nullptr, false, said(path, std::strerror(errno))};
    }
    if (const auto holder = uucp_holder(path))
        return {nullptr, true, said(path, ("process " + std::to_string(*holder) + " holds it").c_str())};
    termios settings{};
    const auto speed = speed_of(baud);
    if (!speed) return {nullptr, false, said(path, ("no baud rate " + std::to_string(baud)).c_str())};
    if (ioctl(native->fd, TIOCEXCL) != 0 || tcgetattr(native->fd, &settings) != 0)
        return {nullptr, false, said(path, std::strerror(errno))};
    // Raw mode also turns off XON/XOFF on output, which would otherwise swallow the bytes 0x11 and
    // 0x13 in an answer, and the translation of CR to NL.
    cfmakeraw(&settings);
    // CLOCAL ignores the modem control lines, so a missing carrier does not matter; CREAD turns
    // the receiver on.
    settings.c_cflag |= CLOCAL | CREAD;
    settings.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS | CSTOPB);
    // With both at zero a read does not wait, and may return 0 when nothing is there. step
    // therefore reads only after POLLIN, where 0 can be taken as a hang-up.
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = 0;
    if (cfsetispeed(&settings, *speed) != 0 || cfsetospeed(&settings, *speed) != 0 ||
        tcsetattr(native->fd, TCSANOW, &settings) != 0)
        return {nullptr, false, said(path, std::strerror(errno))};
    tcflush(native->fd, TCIOFLUSH);
    return {std::unique_ptr<SerialPort>(new SerialPort(path, std::move(native))), false, {}};
}

// One poll, then at most one write and one read. A write may take only part of `out`, so the
// caller advances by `written` and sends the rest in a later step.
SerialPort::Moved SerialPort::step(std::span<const uint8_t> out, std::span<uint8_t> in, Clock::time_point until) {
    // POLLOUT is asked for only with bytes to send; an idle port is nearly always writable, and
    // poll would return at once instead of waiting for input.
    pollfd watched{native_->fd, static_cast<short>(POLLIN | (out.empty() ? 0 : POLLOUT)), 0};
    // Rounded up, so 0.4 ms left waits 1 ms instead of spinning on a zero time-out. A deadline
    // already passed becomes 0, a single look, because poll takes a negative time-out as no limit.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    const int ready = poll(&watched, 1, static_cast<int>(std::max<long long>(left, 0)));
    if (ready < 0 && errno != EINTR) gone(std::strerror(errno));
    Moved moved;
    if (ready <= 0) return moved;
    if ((watched.revents & POLLOUT) != 0) {
        const ssize_t n = write(native_->fd, out.data(), out.size());
        if (n < 0 && errno != EAGAIN && errno != EINTR) gone(std::strerror(errno));
        moved.written = n > 0 ? static_cast<size_t>(n) : 0;
    }
    // Callers that only send pass an empty `in`; a read of zero bytes would return 0 and look like
    // a hang-up.
    if ((watched.revents & POLLIN) != 0 && !in.empty()) {
        const ssize_t n = read(native_->fd, in.data(), in.size());
        if (n < 0 && errno != EAGAIN && errno != EINTR) gone(std::strerror(errno));
        // Readable with nothing to read: the other end hung up.
        if (n == 0) gone("hung up");
        moved.read = n > 0 ? static_cast<size_t>(n) : 0;
    }
    // poll reports these flags unasked. They count only when nothing moved, so bytes that came
    // before the hang-up still reach the caller.
    if (moved.written == 0 && moved.read == 0 && (watched.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0)
        gone("hung up");
    return moved;
}

void SerialPort::discard_input() { tcflush(native_->fd, TCIFLUSH); }

std::vector<std::string> system_ports() {
    std::vector<std::string> ports;
    std::error_code error;
    // If /dev cannot be opened, the error code leaves the loop with no entries and the list empty.
    for (const auto& entry : fs::directory_iterator("/dev", error)) {
        const std::string name = entry.path().filename().string();
        for (const std::string_view prefix : {"ttyACM", "ttyUSB"}) {
            // At least one digit and nothing else must follow the prefix: ttyUSB0 passes, ttyUSB
            // and ttyUSB0x do not.
            if (name.size() > prefix.size() && name.starts_with(prefix) &&
                name.find_first_not_of("0123456789", prefix.size()) == std::string::npos)
                ports.push_back(entry.path().string());
        }
    }
    return ports;
}

std::string canonical_port(const std::string& path) {
    std::error_code error;
    const fs::path real = fs::canonical(path, error);
    // canonical fails for a path that does not exist, such as an unplugged board's; the name is
    // then only tidied as text, /dev/../dev/ttyACM0 becoming /dev/ttyACM0, with no links followed.
    return error ? fs::absolute(path, error).lexically_normal().string() : real.string();
}

std::optional<Appearance> appearance_of(const std::string& canonical) {
    struct stat info {};
    if (stat(canonical.c_str(), &info) != 0 || !S_ISCHR(info.st_mode)) return std::nullopt;
    // A board plugged in again can get the same device number, and then the time tells the two
    // apart. Seconds and nanoseconds join into one number: 2 s and 5 ns give 2000000005.
    return Appearance{static_cast<uint64_t>(info.st_rdev),
                      static_cast<int64_t>(info.st_ctim.tv_sec) * 1'000'000'000 + info.st_ctim.tv_nsec};
}

}  // namespace serprog
