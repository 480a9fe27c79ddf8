// The entry points of the serprog adapter library. Index N names the Nth serial port, in the
// order of their names, whose board answered as a serprog board with an SPI bus; with port= set,
// index 0 is that port alone and nothing else is asked. The entry points serialise on one lock,
// keep at most one open board per index, and drop it at the first failure, so that the caller's
// presence check sees the adapter gone and the next CH341OpenDevice synchronises afresh.
//
// Looking for boards asks each port once per appearance (until it is unplugged): a port found
// to speak serprog is listed from then on without being asked again, even while another program
// holds it; a port another program holds when it is first seen is left alone, and not listed.
#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "AdapterSettings.h"
#include "Board.h"
#include "SerialPort.h"
#include "Transactions.h"
#include "ch341_api.h"

namespace {

using serprog::Board;
using serprog::LinkError;
using serprog::SerialPort;

constexpr intptr_t kHandle = 1;
// What CH341GetVerIC answers while the board is there: the protocol's interface version.
constexpr uint32_t kInterfaceVersion = 1;
// The rate of serial programmers on a real UART; a USB CDC board ignores it.
constexpr long kDefaultBaud = 115200;

// What the search learnt of a port on one appearance.
struct Seen {
    serprog::Appearance appearance;
    bool serprog = false;
    std::string name;
};

struct Slot {
    std::unique_ptr<Board> board;
    std::string port;
};

struct Library {
    std::mutex lock;
    std::optional<std::string> port;
    long baud = kDefaultBaud;
    std::array<uint32_t, kMostAdapters> clock_hz{};  // 0: the board's fastest
    std::map<std::string, Seen> seen;                // by canonical port
    std::array<Slot, kMostAdapters> slots;
    std::set<std::string> told;
};

Library& library() {
    static Library instance;
    return instance;
}

// The program shows nothing of the board's trouble, so it goes to standard error, each reason once.
void tell(Library& l, const std::string& text) {
    if (!l.told.insert(text).second) return;
    std::fprintf(stderr, "serprog: %s\n", text.c_str());
}

bool opened_here(const Library& l, const std::string& port) {
    for (const Slot& slot : l.slots) {
        if (slot.board && slot.port == port) return true;
    }
    return false;
}

// Whether the board at `port` answers as a serprog board for an SPI flash, asked once per appearance.
bool speaks_serprog(Library& l, const std::string& port) {
    const auto appearance = serprog::appearance_of(port);
    if (!appearance) {
        l.seen.erase(port);
        return false;
    }
    if (const auto known = l.seen.find(port); known != l.seen.end() && known->second.appearance == *appearance)
        return known->second.serprog;
    auto opened = SerialPort::open(port, l.baud);
    if (opened.held) return false;
    Seen seen{*appearance, false, {}};
    if (opened.port) {
        try {
            seen.name = Board(std::move(opened.port), port).name();
            seen.serprog = true;
        } catch (const LinkError&) {
            // Some other device, or nothing, on that port.
        }
    } else {
        tell(l, opened.reason);
    }
    l.seen[port] = seen;
    return seen.serprog;
}

// The ports the indexes name now, in order.
std::vector<std::string> boards(Library& l) {
    if (l.port) {
        const std::string port = serprog::canonical_port(*l.port);
        if (serprog::appearance_of(port)) return {port};
        tell(l, port + ": no such port");
        return {};
    }
    std::vector<std::string> found;
    std::set<std::string> listed;
    for (const std::string& path : serprog::serial_ports()) {
        const std::string port = serprog::canonical_port(path);
        listed.insert(port);
        if (opened_here(l, port) || speaks_serprog(l, port)) found.push_back(port);
    }
    // A port that left the list was unplugged: plugged in again, it is asked again.
    std::erase_if(l.seen, [&](const auto& entry) { return !listed.contains(entry.first); });
    return found;
}

Slot* slot(Library& l, uint32_t index) { return index < kMostAdapters ? &l.slots[index] : nullptr; }

// The port `index` names: the opened board's, else the index-th found.
std::optional<std::string> port_of(Library& l, uint32_t index) {
    Slot* s = slot(l, index);
    if (s == nullptr) return std::nullopt;
    if (s->board) return s->port;
    const auto found = boards(l);
    if (index >= found.size()) return std::nullopt;
    return found[index];
}

// Runs `step` on the open board of `index`; a failure drops it, and says why.
template <typename Step>
bool on_board(Library& l, uint32_t index, Step step) {
    Slot* s = slot(l, index);
    if (s == nullptr || !s->board) return false;
    try {
        return step(*s->board);
    } catch (const LinkError& error) {
        tell(l, error.what());
    }
    s->board.reset();
    return false;
}

// A transaction's chip select: the board's one pin, or none, which clocks nothing and reads all ones.
bool selects_flash(uint32_t chip_select) { return (chip_select & kChipSelectDriven) != 0; }
bool has_pin(uint32_t chip_select) { return !selects_flash(chip_select) || (chip_select & kChipSelectPins) == 0; }

int32_t stream(Library& l, uint32_t index, uint32_t chip_select, std::span<const uint32_t> lengths, void* buffer) {
    size_t total = 0;
    for (const uint32_t length : lengths) total += length;
    if ((buffer == nullptr && total != 0) || !has_pin(chip_select)) return 0;
    const std::span bytes(static_cast<uint8_t*>(buffer), total);
    if (!selects_flash(chip_select) || total == 0) {
        std::fill(bytes.begin(), bytes.end(), 0xFF);
        return slot(l, index) != nullptr && slot(l, index)->board ? 1 : 0;
    }
    return on_board(l, index, [&](Board& board) {
               const auto outcome = serprog::run_transactions(board, bytes, lengths);
               if (!outcome.done) tell(l, board.name() + " on " + slot(l, index)->port + ": " + outcome.reason);
               return outcome.done;
           })
               ? 1
               : 0;
}

// A configuration's lines, checked whole before any of them is taken.
struct Settings {
    std::optional<std::string> port;
    std::optional<long> baud;
    std::optional<uint32_t> clock_hz;
};

std::optional<Settings> parse_settings(const char* text) {
    const auto lines = parse_adapter_settings(text);
    if (!lines) return std::nullopt;
    Settings settings;
    for (const auto& [key, value] : *lines) {
        // A baud is decimal digits alone, like a clock.
        const auto number = parse_clock_hz(value);
        if (key == "port" && !value.empty()) {
            settings.port = std::string(value);
        } else if (key == "baud" && number && *number <= std::numeric_limits<long>::max() &&
                   serprog::usable_baud(static_cast<long>(*number))) {
            settings.baud = static_cast<long>(*number);
        } else if (key == "spi_clock_hz" && number && *number != 0 && *number <= UINT32_MAX) {
            settings.clock_hz = static_cast<uint32_t>(*number);
        } else {
            return std::nullopt;
        }
    }
    return settings;
}

// Every entry point: one lock around all state; what the system or the standard library throws
// beyond the board's own failures (a folder that cannot be read, memory) fails the call, said.
template <typename Result, typename Call>
Result guarded(Result failed, Call call) {
    Library& l = library();
    std::lock_guard guard(l.lock);
    try {
        return call(l);
    } catch (const std::exception& error) {
        tell(l, error.what());
        return failed;
    }
}

}  // namespace

extern "C" {

CH341_EXPORT intptr_t CH341_CALL CH341OpenDevice(uint32_t index) {
    return guarded(intptr_t{-1}, [&](Library& l) -> intptr_t {
        Slot* s = slot(l, index);
        if (s == nullptr) return -1;
        if (s->board) return kHandle;
        const auto port = port_of(l, index);
        if (!port) return -1;
        auto opened = SerialPort::open(*port, l.baud);
        if (!opened.port) {
            tell(l, opened.reason);
            return -1;
        }
        try {
            auto board = std::make_unique<Board>(std::move(opened.port), *port);
            board->take_flash(l.clock_hz[index]);
            if (const auto appearance = serprog::appearance_of(*port)) l.seen[*port] = {*appearance, true, board->name()};
            s->board = std::move(board);
            s->port = *port;
            return kHandle;
        } catch (const LinkError& error) {
            tell(l, error.what());
            return -1;
        }
    });
}

CH341_EXPORT uint32_t CH341_CALL CH341GetVerIC(uint32_t index) {
    return guarded(uint32_t{0}, [&](Library& l) {
        return on_board(l, index, [](Board& board) {
                   board.ping();
                   return true;
               })
                   ? kInterfaceVersion
                   : 0;
    });
}

// A mode the board cannot do is refused without touching it: that is no lost adapter. Nothing
// else goes to the board: the programmer sets the mode around every transaction.
CH341_EXPORT int32_t CH341_CALL CH341SetStream(uint32_t index, uint32_t mode) {
    if ((mode & kModeMsbFirst) == 0 || (mode & kModeDualIo) != 0) return 0;
    return guarded(int32_t{0}, [&](Library& l) {
        const Slot* s = slot(l, index);
        return s != nullptr && s->board ? 1 : 0;
    });
}

CH341_EXPORT int32_t CH341_CALL CH341StreamSPI4(uint32_t index, uint32_t chip_select, uint32_t length, void* buffer) {
    return guarded(int32_t{0}, [&](Library& l) {
        return stream(l, index, chip_select, std::span(&length, length == 0 ? 0 : 1), buffer);
    });
}

CH341_EXPORT int32_t CH341_CALL NimbrelStreamBatch(uint32_t index, uint32_t chip_select, uint32_t count,
                                                   const uint32_t* lengths, void* buffer) {
    if (!valid_batch_lengths(count, lengths)) return 0;
    return guarded(int32_t{0}, [&](Library& l) { return stream(l, index, chip_select, std::span(lengths, count), buffer); });
}

CH341_EXPORT int32_t CH341_CALL NimbrelDescribeDevice(uint32_t index, char* buffer, uint32_t size) {
    return guarded(int32_t{0}, [&](Library& l) {
        const auto port = port_of(l, index);
        if (!port) return int32_t{0};
        std::string text = "kind=serprog\nport=" + *port + "\n";
        const Slot& s = l.slots[index];
        const auto seen = l.seen.find(*port);
        const std::string name = s.board ? s.board->name() : seen != l.seen.end() ? seen->second.name : "";
        if (!name.empty()) text += "name=" + name + "\n";
        if (s.board && s.board->clock_hz() != 0) text += "spi_clock_hz=" + std::to_string(s.board->clock_hz()) + "\n";
        return put_description(text, buffer, size);
    });
}

CH341_EXPORT int32_t CH341_CALL NimbrelConfigure(uint32_t index, const char* settings) {
    if (settings == nullptr || index >= kMostAdapters) return 0;
    const auto parsed = parse_settings(settings);
    if (!parsed) return 0;
    return guarded(int32_t{0}, [&](Library& l) {
        if (parsed->port) l.port = parsed->port;
        if (parsed->baud) l.baud = *parsed->baud;
        if (parsed->clock_hz) {
            l.clock_hz[index] = *parsed->clock_hz;
            on_board(l, index, [&](Board& board) {
                board.set_clock(*parsed->clock_hz);
                return true;
            });
        }
        return int32_t{1};
    });
}
}
