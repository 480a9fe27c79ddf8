#include "SimConf.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

namespace simstate {

namespace {

std::string_view trim(std::string_view text) {
    constexpr std::string_view kBlank = " \t\r";
    const size_t first = text.find_first_not_of(kBlank);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

template <typename Number>
bool parse_number(std::string_view text, int base, Number& out) {
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return false;
    out = value;
    return true;
}

bool parse_flag(std::string_view text, bool& out) {
    if (text != "0" && text != "1") return false;
    out = text == "1";
    return true;
}

// One of two words; `out` tells whether it was the second.
bool parse_choice(std::string_view text, std::string_view first, std::string_view second, bool& out) {
    if (text != first && text != second) return false;
    out = text == second;
    return true;
}

bool parse_byte(std::string_view text, std::optional<uint8_t>& out) {
    uint8_t value = 0;
    if (text.size() != 2 || !parse_number(text, 16, value)) return false;
    out = value;
    return true;
}

bool parse_address(std::string_view text, std::optional<uint32_t>& out) {
    if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
    uint32_t address = 0;
    if (!parse_number(text, 16, address)) return false;
    out = address;
    return true;
}

using Setter = bool (*)(SimConf&, std::string_view);

const std::array<std::pair<std::string_view, Setter>, 17> kKeys = {{
    {"adapter", [](SimConf& c, std::string_view v) { return parse_flag(v, c.adapter); }},
    {"flash", [](SimConf& c, std::string_view v) { return parse_flag(v, c.flash); }},
    {"jedec", [](SimConf& c, std::string_view v) { return v.size() == 6 && parse_number(v, 16, c.jedec); }},
    {"timing",
     [](SimConf& c, std::string_view v) {
         bool datasheet = false;
         if (!parse_choice(v, "none", "datasheet", datasheet)) return false;
         c.timing = datasheet ? flashmodel::Timing::datasheet : flashmodel::Timing::none;
         return true;
     }},
    {"usb_latency_us",
     [](SimConf& c, std::string_view v) {
         uint32_t us = 0;
         if (!parse_number(v, 10, us)) return false;
         c.usb_latency = std::chrono::microseconds(us);
         return true;
     }},
    {"unplug_after",
     [](SimConf& c, std::string_view v) {
         uint64_t calls = 0;
         if (!parse_number(v, 10, calls)) return false;
         c.unplug_after = calls;
         return true;
     }},
    {"stuck_busy", [](SimConf& c, std::string_view v) { return parse_flag(v, c.faults.stuck_busy); }},
    {"weak_bit", [](SimConf& c, std::string_view v) { return parse_address(v, c.faults.weak_bit); }},
    {"swap_read", [](SimConf& c, std::string_view v) { return parse_address(v, c.faults.swap_read); }},
    {"trace", [](SimConf& c, std::string_view v) { return parse_flag(v, c.trace); }},
    {"usb_timing", [](SimConf& c, std::string_view v) { return parse_choice(v, "none", "frames", c.usb_frames); }},
    {"access", [](SimConf& c, std::string_view v) { return parse_flag(v, c.access); }},
    {"serial_mode", [](SimConf& c, std::string_view v) { return parse_flag(v, c.serial_mode); }},
    {"ch347", [](SimConf& c, std::string_view v) { return parse_choice(v, "T", "F", c.ch347f); }},
    {"protect", [](SimConf& c, std::string_view v) { return parse_byte(v, c.protect); }},
    {"status2", [](SimConf& c, std::string_view v) { return parse_byte(v, c.status2); }},
    {"wp", [](SimConf& c, std::string_view v) { return parse_flag(v, c.wp); }},
}};

bool apply_line(SimConf& conf, std::string_view line) {
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) return false;
    const std::string_view key = trim(line.substr(0, equals));
    const std::string_view value = trim(line.substr(equals + 1));
    for (const auto& [name, set] : kKeys) {
        if (name == key) return set(conf, value);
    }
    return false;
}

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

SimConf parse_conf(std::string_view text) {
    SimConf conf;
    for (int number = 1; !text.empty(); ++number) {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        line = trim(line.substr(0, line.find('#')));
        if (line.empty() || apply_line(conf, line)) continue;
        std::fprintf(stderr, "sim.conf line %d ignored: %.*s\n", number, static_cast<int>(line.size()),
                     line.data());
    }
    return conf;
}

std::optional<SimConf> ConfWatcher::poll() {
    Stamp now;
    std::error_code error;
    const auto modified = std::filesystem::last_write_time(path_, error);
    const std::uintmax_t size = error ? 0 : std::filesystem::file_size(path_, error);
    if (!error) now = {true, modified, size};
    if (last_ == now) return std::nullopt;
    last_ = now;
    return now.exists ? parse_conf(read_text(path_)) : SimConf{};
}

}  // namespace simstate
