// An adapter library that stands in front of the simulated one and fails chosen SPI transfers,
// the way a loose clip or a USB hiccup fails one transfer while the next goes through. Every call
// goes on to the simulated adapter except the failing ones, which return 0 and leave the buffer
// as it was: what went out is still there, as with a real adapter that gave up.
//
// FAULT_ADAPTER_FAIL names the transfers, comma-separated rules "PREFIX/LENGTH/N": the Nth
// transfer (from 1; 0 for every one) of LENGTH bytes whose first bytes are PREFIX (hex) fails.
// "03010000/16/1" fails the first target id read. A rule ended by "=HEX" fails nothing: the
// transfer goes through and its reply reads HEX instead, a misread ("3500/2/0=FFFF": status
// register 2 reads FF). The counts start again whenever the variable's text changes.
// FAULT_ADAPTER_TARGET names the library to forward to; by default the simulated adapter this
// fixture was built beside.
//
// It describes its adapters as that library does, so each test's adapter has the lock of the
// test's own state folder. Built as undescribed_adapter it has no NimbrelDescribeDevice, as the
// maker's library has not: the program then names an adapter by its index alone, whose lock is
// the machine's.
#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "HexBytes.h"
#include "ch341_api.h"

namespace {

struct Rule {
    std::vector<uint8_t> prefix;
    uint32_t length = 0;
    int nth = 0;
    int seen = 0;
    std::vector<uint8_t> reply;  // the misread's bytes; empty: the transfer fails
};

struct Target {
    CH341OpenDevice_t open_device = nullptr;
    CH341GetVerIC_t get_ver_ic = nullptr;
    CH341SetStream_t set_stream = nullptr;
    CH341StreamSPI4_t stream_spi4 = nullptr;
    NimbrelDescribeDevice_t describe = nullptr;
};

std::mutex mutex;
std::string rules_text;
std::vector<Rule> rules;

const Target& target() {
    static const Target bound = [] {
        const char* path = std::getenv("FAULT_ADAPTER_TARGET");
        void* library = dlopen(path != nullptr && *path != '\0' ? path : SIM_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            std::fprintf(stderr, "fault adapter: %s\n", dlerror());
            std::abort();
        }
        Target t;
        t.open_device = reinterpret_cast<CH341OpenDevice_t>(dlsym(library, "CH341OpenDevice"));
        t.get_ver_ic = reinterpret_cast<CH341GetVerIC_t>(dlsym(library, "CH341GetVerIC"));
        t.set_stream = reinterpret_cast<CH341SetStream_t>(dlsym(library, "CH341SetStream"));
        t.stream_spi4 = reinterpret_cast<CH341StreamSPI4_t>(dlsym(library, "CH341StreamSPI4"));
        t.describe = reinterpret_cast<NimbrelDescribeDevice_t>(dlsym(library, "NimbrelDescribeDevice"));
        return t;
    }();
    return bound;
}

std::vector<Rule> parse(const std::string& text) {
    std::vector<Rule> parsed;
    std::stringstream list(text);
    for (std::string item; std::getline(list, item, ',');) {
        Rule rule;
        const auto first = item.find('/');
        const auto second = item.find('/', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        rule.prefix = hex_bytes(item.substr(0, first));
        rule.length = static_cast<uint32_t>(std::stoul(item.substr(first + 1, second - first - 1)));
        const auto equals = item.find('=', second);
        rule.nth = std::stoi(item.substr(second + 1, equals - second - 1));
        if (equals != std::string::npos) rule.reply = hex_bytes(item.substr(equals + 1));
        parsed.push_back(rule);
    }
    return parsed;
}

// What becomes of a transfer.
struct Fate {
    bool fail = false;
    std::vector<uint8_t> reply;  // a misread's bytes
};

// What this transfer's rules make of it; counts it against every rule it matches.
Fate fate_of(uint32_t length, const uint8_t* bytes) {
    std::lock_guard lock(mutex);
    const char* text = std::getenv("FAULT_ADAPTER_FAIL");
    const std::string now = text != nullptr ? text : "";
    if (now != rules_text) {
        rules_text = now;
        rules = parse(now);
    }
    Fate fate;
    for (Rule& rule : rules) {
        if (length != rule.length || rule.prefix.size() > length) continue;
        if (!std::equal(rule.prefix.begin(), rule.prefix.end(), bytes)) continue;
        if (++rule.seen != rule.nth && rule.nth != 0) continue;
        if (rule.reply.empty()) {
            fate.fail = true;
        } else {
            fate.reply = rule.reply;
        }
    }
    return fate;
}

}  // namespace

extern "C" {

CH341_EXPORT intptr_t CH341_CALL CH341OpenDevice(uint32_t index) { return target().open_device(index); }

CH341_EXPORT uint32_t CH341_CALL CH341GetVerIC(uint32_t index) { return target().get_ver_ic(index); }

CH341_EXPORT int32_t CH341_CALL CH341SetStream(uint32_t index, uint32_t mode) { return target().set_stream(index, mode); }

CH341_EXPORT int32_t CH341_CALL CH341StreamSPI4(uint32_t index, uint32_t chip_select, uint32_t length, void* buffer) {
    if (buffer == nullptr) return target().stream_spi4(index, chip_select, length, buffer);
    auto* bytes = static_cast<uint8_t*>(buffer);
    const Fate fate = fate_of(length, bytes);
    if (fate.fail) return 0;
    const int32_t done = target().stream_spi4(index, chip_select, length, buffer);
    if (done != 0) std::copy_n(fate.reply.begin(), std::min<size_t>(length, fate.reply.size()), bytes);
    return done;
}

#if !defined(FAULT_ADAPTER_UNDESCRIBED)
CH341_EXPORT int32_t CH341_CALL NimbrelDescribeDevice(uint32_t index, char* buffer, uint32_t size) {
    return target().describe(index, buffer, size);
}
#endif
}
