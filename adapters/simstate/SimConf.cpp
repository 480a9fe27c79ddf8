/*
 * Turns the text of sim.conf into the settings one adapter sees, and reads the file again when it
 * changes. ConfWatcher::poll compares the file's stamp with the last one and, on a difference,
 * passes the text to parse_conf, which cuts it into lines, splits off index prefixes and hands
 * each line to apply_line. That looks the key up in kKeys, whose setters check the value with the
 * small parsers and store it. A refused value leaves its field as it was, so one bad line costs
 * only itself. Each parse starts from a default SimConf, so a key removed from the file falls back
 * to its default.
 */
#include "SimConf.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

#include "ch341_api.h"

namespace simstate {

namespace {

// Strips blanks at both ends; '\r' is among them so that a file with CRLF line ends parses like
// one with LF. Blank text gives an empty view.
std::string_view trim(std::string_view text) {
    constexpr std::string_view kBlank = " \t\r";
    const size_t first = text.find_first_not_of(kBlank);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

// Succeeds only when the whole text is one number that fits the type: "12x", "" and, for 32 bits,
// "4294967296" are refused. std::from_chars takes no leading blank, '+' or "0x", and '-' only for
// signed types. `out` is written on success alone, which lets setters pass a field of the
// configuration directly.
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

// Exactly two hex digits: "1C" gives 0x1C, while "4" and "0x1C" are refused.
bool parse_byte(std::string_view text, std::optional<uint8_t>& out) {
    uint8_t value = 0;
    if (text.size() != 2 || !parse_number(text, 16, value)) return false;
    out = value;
    return true;
}

// Hex with or without the prefix, which has to go first as std::from_chars would stop at its 'x':
// "0x1000" and "1000" both give 4096. A bare "0x" leaves nothing to parse and is refused.
bool parse_address(std::string_view text, std::optional<uint32_t>& out) {
    if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
    uint32_t address = 0;
    if (!parse_number(text, 16, address)) return false;
    out = address;
    return true;
}

// "1-1.4": a bus number, then the port of each hub on the way, 1 to 255 each; seven at most, as
// USB nests no deeper.
bool parse_usb_port(std::string_view text, std::optional<UsbPort>& out) {
    constexpr size_t kMostPorts = 7;
    const size_t dash = text.find('-');
    UsbPort port;
    if (dash == std::string_view::npos || !parse_number(text.substr(0, dash), 10, port.bus) || port.bus < 1 ||
        port.bus > 255)
        return false;
    // For "1-1.4" the first round takes "1" and leaves "4"; the second finds no dot, takes "4" and
    // ends, so ports is {1, 4}. An empty step, as in "1-1.", fails in parse_number.
    for (std::string_view rest = text.substr(dash + 1);;) {
        const size_t dot = rest.find('.');
        int number = 0;
        if (!parse_number(rest.substr(0, dot), 10, number) || number < 1 || number > 255) return false;
        port.ports.push_back(number);
        if (dot == std::string_view::npos) break;
        rest = rest.substr(dot + 1);
    }
    if (port.ports.size() > kMostPorts) return false;
    out = port;
    return true;
}

// A 24-bit length of the serial flasher protocol, 1 or more (a time in microseconds, too).
bool parse_length(std::string_view text, std::optional<uint32_t>& out) {
    uint32_t length = 0;
    if (!parse_number(text, 10, length) || length < 1 || length > 0xFFFFFF) return false;
    out = length;
    return true;
}

using Setter = bool (*)(SimConf&, std::string_view);

// The one key that belongs to the whole state folder rather than to one adapter.
constexpr std::string_view kAdaptersKey = "adapters";

// A clock in MHz, with a fraction where it has one ("7.5").
bool parse_mhz(std::string_view text, std::optional<double>& out) {
    double mhz = 0;
    // The fixed format stops at an exponent, so "1e2" is refused for its unread rest. "inf" and
    // "nan" do parse: isfinite refuses the first, and the comparison written as !(mhz > 0) the
    // second, as it is false for a NaN.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), mhz, std::chars_format::fixed);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size() || !(mhz > 0) || !std::isfinite(mhz))
        return false;
    out = mhz;
    return true;
}

// "N-M": calls N to M, 1 <= N <= M.
bool parse_span(std::string_view text, std::optional<CallSpan>& out) {
    // "3-5" gives first 3 and last 5, and "5-5" is a single call. Both ends are unsigned, so the
    // first dash is the separator and another one fails the parse.
    const size_t dash = text.find('-');
    CallSpan span;
    if (dash == std::string_view::npos || !parse_number(text.substr(0, dash), 10, span.first) ||
        !parse_number(text.substr(dash + 1), 10, span.last) || span.first < 1 || span.last < span.first)
        return false;
    out = span;
    return true;
}

// The key table apply_line searches; a new key needs an entry here and the count raised with it.
// With a count above the number of entries, the rest would be pairs of an empty name and a null
// setter, and a line such as "=1" would match one and call it.
const std::array<std::pair<std::string_view, Setter>, 31> kKeys = {{
    {kAdaptersKey,
     [](SimConf& c, std::string_view v) {
         // Parsed into a local first, so that a number out of range never reaches the
         // configuration.
         unsigned count = 0;
         if (!parse_number(v, 10, count) || count < 1 || count > kMostAdapters) return false;
         c.adapters = count;
         return true;
     }},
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
    {"loose", [](SimConf& c, std::string_view v) { return parse_span(v, c.loose); }},
    {"stuck_busy", [](SimConf& c, std::string_view v) { return parse_flag(v, c.faults.stuck_busy); }},
    {"weak_bit", [](SimConf& c, std::string_view v) { return parse_address(v, c.faults.weak_bit); }},
    {"swap_read", [](SimConf& c, std::string_view v) { return parse_address(v, c.faults.swap_read); }},
    {"program_us", [](SimConf& c, std::string_view v) { return parse_length(v, c.faults.program_us); }},
    {"trace", [](SimConf& c, std::string_view v) { return parse_flag(v, c.trace); }},
    {"usb_timing", [](SimConf& c, std::string_view v) { return parse_choice(v, "none", "frames", c.usb_frames); }},
    {"access", [](SimConf& c, std::string_view v) { return parse_flag(v, c.access); }},
    {"serial_mode", [](SimConf& c, std::string_view v) { return parse_flag(v, c.serial_mode); }},
    {"ch347", [](SimConf& c, std::string_view v) { return parse_choice(v, "T", "F", c.ch347f); }},
    {"protect", [](SimConf& c, std::string_view v) { return parse_byte(v, c.protect); }},
    {"status2", [](SimConf& c, std::string_view v) { return parse_byte(v, c.status2); }},
    {"wp", [](SimConf& c, std::string_view v) { return parse_flag(v, c.wp); }},
    {"clip_mhz", [](SimConf& c, std::string_view v) { return parse_mhz(v, c.clip_mhz); }},
    {"usb_chip",
     [](SimConf& c, std::string_view v) {
         bool ch347 = false;
         if (!parse_choice(v, "ch341a", "ch347", ch347)) return false;
         c.usb_chip = ch347 ? UsbChip::ch347 : UsbChip::ch341a;
         return true;
     }},
    {"usb_port", [](SimConf& c, std::string_view v) { return parse_usb_port(v, c.usb_port); }},
    {"serprog_name",
     [](SimConf& c, std::string_view v) {
         // Q_PGMNAME carries 16 bytes.
         if (v.size() > 16) return false;
         // A copy, as the view points into the file's text, which poll drops after the parse.
         c.serprog_name = std::string(v);
         return true;
     }},
    {"serprog_spi", [](SimConf& c, std::string_view v) { return parse_flag(v, c.serprog_spi); }},
    {"serprog_max_write", [](SimConf& c, std::string_view v) { return parse_length(v, c.serprog_max_write); }},
    {"serprog_max_read", [](SimConf& c, std::string_view v) { return parse_length(v, c.serprog_max_read); }},
    {"serprog_fault",
     [](SimConf& c, std::string_view v) {
         constexpr std::pair<std::string_view, SerprogFault> kFaults[] = {
             {"none", SerprogFault::none}, {"nak", SerprogFault::nak}, {"short", SerprogFault::short_answer},
             {"silent", SerprogFault::silent}};
         // The words of the file are matched exactly, case included; "short" stands for
         // short_answer.
         for (const auto& [name, fault] : kFaults) {
             if (v == name) {
                 c.serprog_fault = fault;
                 return true;
             }
         }
         return false;
     }},
    {"serprog_fault_after", [](SimConf& c, std::string_view v) { return parse_number(v, 10, c.serprog_fault_after); }},
    {"serprog_link_bps", [](SimConf& c, std::string_view v) { return parse_number(v, 10, c.serprog_link_bps); }},
    {"serprog_noise", [](SimConf& c, std::string_view v) { return parse_number(v, 10, c.serprog_noise); }},
}};

// A line of one adapter alone starts with its index and a colon.
struct Line {
    // Unset for a line that applies to every adapter.
    std::optional<unsigned> index;
    // The line without its prefix, a view into the text given to parse_conf, which must outlive
    // it.
    std::string_view text;
};

// A colon counts as a prefix only before the first '=' and after a number: "1:flash=0" gives index
// 1 and "flash=0", but in "serprog_name=a:b" it belongs to the value. With a prefix that is no
// number the line comes back whole, and apply_line then refuses it as an unknown key.
Line split_index(std::string_view line) {
    const size_t colon = line.find(':');
    const size_t equals = line.find('=');
    unsigned index = 0;
    if (colon == std::string_view::npos || colon > equals || !parse_number(trim(line.substr(0, colon)), 10, index))
        return {std::nullopt, line};
    return {index, line.substr(colon + 1)};
}

// Returns whether the line was a known key with a valid value; otherwise conf is unchanged.
bool apply_line(SimConf& conf, const Line& line) {
    const size_t equals = line.text.find('=');
    if (equals == std::string_view::npos) return false;
    const std::string_view key = trim(line.text.substr(0, equals));
    const std::string_view value = trim(line.text.substr(equals + 1));
    if (line.index && key == kAdaptersKey) return false;
    for (const auto& [name, set] : kKeys) {
        if (name == key) return set(conf, value);
    }
    return false;
}

// A file that cannot be opened reads as empty text, which parses to the defaults.
std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

SimConf parse_conf(std::string_view text, unsigned index) {
    SimConf conf;
    std::vector<Line> own;  // this adapter's lines, applied over the shared ones
    // Counts blank and comment lines too, so that the reported number is the line's place in the
    // file.
    for (int number = 1; !text.empty(); ++number) {
        const size_t end = text.find('\n');
        std::string_view raw = text.substr(0, end);
        // The last line may lack its '\n'. npos has to be caught here: npos + 1 wraps to 0, which
        // would give the whole text again and never end the loop.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        // The comment is cut before anything else is looked at, so no value can contain a '#'.
        raw = trim(raw.substr(0, raw.find('#')));
        if (raw.empty()) continue;
        const Line line = split_index(raw);
        // Another adapter's line is checked all the same; what is wrong is said once, by the
        // parse for index 0, which every process of these adapters makes.
        SimConf checked;
        // Shared lines go straight into conf; prefixed ones are only tried out on the scratch
        // object.
        const bool valid = apply_line(line.index ? checked : conf, line);
        // An unset index equals no number, so shared lines are not collected here.
        if (valid && line.index == index) own.push_back(line);
        if (valid || index != 0) continue;
        std::fprintf(stderr, "sim.conf line %d ignored: %.*s\n", number, static_cast<int>(raw.size()), raw.data());
    }
    // Applied last so that they win wherever they stand: with "1:flash=0" above "flash=1", adapter
    // 1 has no flash and adapter 0 has one. Each line has passed apply_line once already, so the
    // result needs no check.
    for (const Line& line : own) apply_line(conf, line);
    return conf;
}

// The stamp is taken before the text is read: a change between the two gives a new stamp and is
// picked up by the next poll, whereas a stamp taken afterwards could hide it.
std::optional<SimConf> ConfWatcher::poll() {
    Stamp now;
    std::error_code error;
    const auto modified = std::filesystem::last_write_time(path_, error);
    // Skipped after a failure, as a successful file_size would clear the error. Either failure
    // leaves `now` at its default, which counts as a missing file.
    const std::uintmax_t size = error ? 0 : std::filesystem::file_size(path_, error);
    if (!error) now = {true, modified, size};
    // Before the first poll last_ is empty and equals no stamp, so even a missing file gets past
    // this once and yields the defaults.
    if (last_ == now) return std::nullopt;
    last_ = now;
    return now.exists ? parse_conf(read_text(path_), index_) : SimConf{};
}

}  // namespace simstate
