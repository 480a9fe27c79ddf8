// What our adapter libraries make of NimbrelConfigure's text, and of the SPI clock it asks for.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

struct AdapterSetting {
    std::string_view key;
    std::string_view value;
};

// "key=value" lines, each ended by a line feed (the last one may lack it; empty lines are
// skipped); nothing when `text` is null or a line has no key before its '='.
inline std::optional<std::vector<AdapterSetting>> parse_adapter_settings(const char* text) {
    if (text == nullptr) return std::nullopt;
    std::vector<AdapterSetting> settings;
    for (std::string_view rest(text); !rest.empty();) {
        const size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        if (line.empty()) continue;
        const size_t equals = line.find('=');
        if (equals == std::string_view::npos || equals == 0) return std::nullopt;
        settings.push_back({line.substr(0, equals), line.substr(equals + 1)});
    }
    return settings;
}

// A clock in Hz as spi_clock_hz= gives it: decimal digits alone.
inline std::optional<uint64_t> parse_clock_hz(std::string_view text) {
    uint64_t hz = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), hz);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return hz;
}

// Of the clocks an adapter offers (fastest first), the fastest at or below `asked`; its slowest
// when it offers none that low.
inline uint64_t offered_clock(std::span<const uint64_t> offered, uint64_t asked) {
    for (const uint64_t hz : offered) {
        if (hz <= asked) return hz;
    }
    return offered.back();
}

// The clock that a NimbrelConfigure text for an adapter on SPI alone asks for: the last
// spi_clock_hz= of the text, none when it names no clock; nothing when it holds another key (port=
// and baud= are a serial programmer's) or a value that is no clock, so that none of it applies.
struct ClockSetting {
    std::optional<uint64_t> clock_hz;
};
inline std::optional<ClockSetting> clock_setting(const char* text) {
    const auto settings = parse_adapter_settings(text);
    if (!settings) return std::nullopt;
    ClockSetting asked;
    for (const AdapterSetting& setting : *settings) {
        if (setting.key != "spi_clock_hz") return std::nullopt;
        asked.clock_hz = parse_clock_hz(setting.value);
        if (!asked.clock_hz) return std::nullopt;
    }
    return asked;
}
