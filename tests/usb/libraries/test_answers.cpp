// One table of what the adapter libraries answer to the same calls: the simulated adapter, the
// CH341A's and the CH347's, each in a folder of its own. Where they differ, the row says why.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "HexBytes.h"
#include "Libraries.h"
#include "SimAdapter.h"
#include "test_update_support.h"

namespace {

// What one step of the script gets back, as text: a result and the bytes after the call.
std::string stream(const SimAdapter& a, const std::string& frame, uint32_t chip_select, uint32_t index = 0) {
    // The buffer goes out and comes back in place, so the text shows both outcomes. 05 00 turns
    // into "1 FF02" when the transfer works, the first byte having come in while the opcode went
    // out, and stays "0 0500" when it is refused.
    auto bytes = hex_bytes(frame);
    const int32_t done = a.stream(bytes, chip_select, index);
    return std::to_string(done) + " " + hex(bytes);
}

// The clock NimbrelDescribeDevice says the adapter runs at.
std::string clock(const SimAdapter& a) {
    const std::string text = a.describe();
    // The value starts 13 characters on, the length of the key with its equals sign, and runs to
    // the end of the line. With the key at 20 and the newline at 40, 40 - 20 - 13 leaves the 7
    // digits of 1500000. Without a newline the count is larger than the text and substr stops at
    // its end.
    const size_t at = text.find("spi_clock_hz=");
    return at == std::string::npos ? "none" : text.substr(at + 13, text.find('\n', at) - at - 13);
}

std::string configure(const SimAdapter& a, const char* settings) {
    // Held in a variable first: the operands of + may be evaluated in either order, and the clock
    // has to be read after the settings were taken or refused.
    const int32_t taken = a.configure(settings);
    return std::to_string(taken) + " " + clock(a);
}

// A row's call takes the working folder as well as the adapter, so that a step can rewrite
// sim.conf between two calls.
struct Step {
    const char* what;
    std::function<std::string(const SimAdapter&, const SimWorkdir&)> call;
    std::string sim, ch341usb, ch347usb;
};

// The rows are one script on one adapter, and their order is part of the test: each starts from
// what the rows before it left. The CH347 still answers 468750 to the two refused settings because
// the row above them set it, and the last row finds WEL cleared only because an earlier one set
// it. A row moved or inserted can change the answers below it.
const Step kSteps[] = {
    {"version before opening", [](auto& a, auto&) { return std::to_string(a.version()); }, "0", "0", "0"},
    {"open index 1", [](auto& a, auto&) { return std::to_string(a.open(1)); }, "-1", "-1", "-1"},
    {"open index 0", [](auto& a, auto&) { return std::to_string(a.open() > 0); }, "1", "1", "1"},
    {"version (the CH347's reads as its name)", [](auto& a, auto&) { return std::to_string(a.version()); }, "48", "48",
     "839"},
    {"stream mode 0x81", [](auto& a, auto&) { return std::to_string(a.set_stream(0x81)); }, "1", "1", "1"},
    {"JEDEC id on the flash's select", [](auto& a, auto&) { return stream(a, "9F 00 00 00", 0x80); }, "1 FFEF4014",
     "1 FFEF4014", "1 FFEF4014"},
    {"least significant bit first: 9F mirrored, the id mirrored; the sim keeps the flash's order",
     [](auto& a, auto&) {
         // 9F is 10011111, which read backwards is 11111001, F9; the id EF 40 14 comes back as F7
         // 02 28 in the same way. The reply is kept while the mode returns to 0x80, since the
         // later rows send their opcodes unmirrored.
         a.set_stream(0x00);
         const std::string id = stream(a, "F9 00 00 00", 0x80);
         a.set_stream(0x80);
         return id;
     },
     "1 FFFFFFFF", "1 FFF70228", "1 FFF70228"},
    {"second select line: no flash there", [](auto& a, auto&) { return stream(a, "9F 00 00 00", 0x81); },
     "1 FFFFFFFF", "1 FFFFFFFF", "1 FFFFFFFF"},
    {"third select line: the CH347 has two", [](auto& a, auto&) { return stream(a, "9F 00 00 00", 0x82); },
     "1 FFFFFFFF", "1 FFFFFFFF", "0 9F000000"},
    {"fourth select line: no CH341 has it either", [](auto& a, auto&) { return stream(a, "9F 00 00 00", 0x83); },
     "1 FFFFFFFF", "0 9F000000", "0 9F000000"},
    {"no chip select", [](auto& a, auto&) { return stream(a, "9F 00 00 00", 0x00); }, "1 FFFFFFFF",
     "1 FFFFFFFF", "1 FFFFFFFF"},
    {"dual I/O: the CH347 has none", [](auto& a, auto&) { return std::to_string(a.set_stream(0x84)); }, "1", "1", "0"},
    {"back to single I/O", [](auto& a, auto&) { return std::to_string(a.set_stream(0x80)); }, "1", "1", "1"},
    {"the clock before any is asked for: the CH341's one, the CH347's fastest", [](auto& a, auto&) { return clock(a); },
     "1500000", "1500000", "60000000"},
    {"15 MHz asked for", [](auto& a, auto&) { return configure(a, "spi_clock_hz=15000000\n"); }, "1 1500000",
     "1 1500000", "1 15000000"},
    {"less than the slowest asked for", [](auto& a, auto&) { return configure(a, "spi_clock_hz=100000\n"); },
     "1 1500000", "1 1500000", "1 468750"},
    {"a serial programmer's settings: refused whole",
     [](auto& a, auto&) { return configure(a, "spi_clock_hz=60000000\nport=/dev/ttyACM0\n"); }, "0 1500000",
     "0 1500000", "0 468750"},
    {"a clock that is no number", [](auto& a, auto&) { return configure(a, "spi_clock_hz=fast\n"); }, "0 1500000",
     "0 1500000", "0 468750"},
    {"write enable, then status", [](auto& a, auto&) { return (stream(a, "06", 0x80), stream(a, "05 00", 0x80)); },
     "1 FF02", "1 FF02", "1 FF02"},
    {"transfer on index 1", [](auto& a, auto&) { return stream(a, "05 00", 0x80, 1); }, "0 0500", "0 0500", "0 0500"},
    {"pulled out: version",
     [](auto& a, auto& work) {
         work.write_conf("adapter=0\n");
         return std::to_string(a.version());
     },
     "0", "0", "0"},
    {"pulled out: transfer", [](auto& a, auto&) { return stream(a, "05 00", 0x80); }, "0 0500", "0 0500", "0 0500"},
    {"pulled out: open", [](auto& a, auto&) { return std::to_string(a.open()); }, "-1", "-1", "-1"},
    {"plugged in again: a new device, not yet opened",
     [](auto& a, auto& work) {
         // The adapter is back, but the earlier open does not carry over to it, so the transfer
         // fails and leaves its bytes as they were.
         work.write_conf("");
         return stream(a, "05 00", 0x80);
     },
     "0 0500", "0 0500", "0 0500"},
    {"opened again: WEL cleared with the power", [](auto& a, auto&) { return (a.open(), stream(a, "05 00", 0x80)); },
     "1 FF00", "1 FF00", "1 FF00"},
};

const std::string& expected(const Step& step, const Library& library) {
    if (&library == &kSim) return step.sim;
    return &library == &kCh341Usb ? step.ch341usb : step.ch347usb;
}

class Answers : public ::testing::TestWithParam<const Library*> {};

TEST_P(Answers, TheSameCallsGetTheAnswersOfTheTable) {
    const Library& library = *GetParam();
    // Declared before the adapter, so the library is in place when the adapter is constructed, and
    // the adapter is destroyed before the folder.
    LibraryFolder folder(library);
    const SimAdapter adapter;
    ASSERT_TRUE(adapter.loaded());
    // A wrong answer is reported with its row's text and the script goes on, so one failure can
    // bring others after it; the first one reported is the one to look at.
    for (const Step& step : kSteps) EXPECT_EQ(step.call(adapter, folder.work), expected(step, library)) << step.what;
}

INSTANTIATE_TEST_SUITE_P(Libraries, Answers, ::testing::Values(&kSim, &kCh341Usb, &kCh347Usb),
                         [](const auto& row) { return library_name(*row.param); });

}  // namespace
