// What both systems' ports share: the list a user can name instead of the system's, and its order.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string_view>

#include "SerialPort.h"

namespace serprog {

// The system's own ports, unordered; each system's file has its own.
std::vector<std::string> system_ports();

namespace {

#if defined(_WIN32)
constexpr char kListSeparator = ';';
#else
constexpr char kListSeparator = ':';
#endif

// Names compared with their runs of digits as numbers: COM9 before COM10.
bool by_name(const std::string& a, const std::string& b) {
    size_t i = 0;
    size_t j = 0;
    while (i < a.size() && j < b.size()) {
        if (std::isdigit(static_cast<unsigned char>(a[i])) && std::isdigit(static_cast<unsigned char>(b[j]))) {
            const size_t a_end = a.find_first_not_of("0123456789", i);
            const size_t b_end = b.find_first_not_of("0123456789", j);
            const std::string_view x = std::string_view(a).substr(i, a_end - i);
            const std::string_view y = std::string_view(b).substr(j, b_end - j);
            const std::string_view x_digits = x.substr(std::min(x.find_first_not_of('0'), x.size()));
            const std::string_view y_digits = y.substr(std::min(y.find_first_not_of('0'), y.size()));
            if (x_digits.size() != y_digits.size()) return x_digits.size() < y_digits.size();
            if (x_digits != y_digits) return x_digits < y_digits;
            i = std::min(a_end, a.size());
            j = std::min(b_end, b.size());
            continue;
        }
        if (a[i] != b[j]) return a[i] < b[j];
        ++i;
        ++j;
    }
    return a.size() - i < b.size() - j;
}

}  // namespace

void SerialPort::gone(const std::string& why) const { throw LinkError(name_ + ": the port is gone (" + why + ")"); }

std::vector<std::string> serial_ports() {
    std::vector<std::string> ports;
    if (const char* named = std::getenv("NIMBREL_SERIAL_PORTS"); named != nullptr) {
        for (std::string_view rest = named; !rest.empty();) {
            const size_t end = std::min(rest.find(kListSeparator), rest.size());
            if (end > 0) ports.emplace_back(rest.substr(0, end));
            rest.remove_prefix(std::min(end + 1, rest.size()));
        }
    } else {
        ports = system_ports();
    }
    std::sort(ports.begin(), ports.end(), by_name);
    ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
    return ports;
}

}  // namespace serprog
