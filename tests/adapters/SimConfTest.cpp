// The keys of sim.conf, seen through the four adapter functions.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "SimTestSupport.h"

using namespace std::chrono;

namespace {

// Writes settings to sim.conf and checks what the simulated adapter then answers through its
// library calls. A table of settings runs through one parameterised test; the tests after it
// change the conf during a session, count transfers, cut the power during an erase, inject faults
// and measure time. The conf is written before the adapter is opened, and once the adapter has
// gone it must be opened again, since the old handle stays dead. Replies replace the bytes sent,
// so an expected reply starts with FF for the opcode and its data follows.
struct ConfCase {
    std::string name;
    std::string conf;
    bool plugged = true;         // open gives a handle, the version is 0x30, the stream calls succeed
    // Compared only when `plugged` is true; without an adapter the test expects the sent bytes
    // back unchanged.
    std::string id_reply = "FF EF 40 14";
};

// A field that a row leaves out keeps its default, so a row states only what its conf changes. The
// names become test name suffixes: they must be unique and hold only letters, digits and
// underscores.
const std::vector<ConfCase> kConfCases = {
    {.name = "Defaults", .conf = ""},
    {.name = "AdapterOut", .conf = "adapter=0\n", .plugged = false},
    {.name = "ClipOffTheFlash", .conf = "flash=0\n", .id_reply = "FF FF FF FF"},
    {.name = "JedecOfTheTwin", .conf = "jedec=5E6014\n", .id_reply = "FF 5E 60 14"},
    {.name = "JedecAllZeros", .conf = "jedec=000000\n", .id_reply = "FF 00 00 00"},
    {.name = "JedecAllOnes", .conf = "jedec=FFFFFF\n", .id_reply = "FF FF FF FF"},
    {.name = "CommentsBlanksAndBadLinesAreSkipped",
     .conf = "# the twin\n\n  jedec = 5E6014   # trailing\nnonsense\nadapter=maybe\n",
     .id_reply = "FF 5E 60 14"},
    {.name = "InvalidJedecKeepsTheDefault", .conf = "jedec=5E60\n"},
    {.name = "UnplugAfterZeroIsOutAtOnce", .conf = "unplug_after=0\n", .plugged = false},
    {.name = "EveryOtherKeyLeavesThePartAnswering",
     .conf = "timing=datasheet\nusb_latency_us=0\nstuck_busy=0\nweak_bit=0x100\nswap_read=200\ntrace=0\nclip_mhz=7.5\n"},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ConfCase; without it a failure would print the struct's raw bytes.
void PrintTo(const ConfCase& c, std::ostream* out) { *out << c.name; }

class ConfKeys : public SimLibrary, public ::testing::WithParamInterface<ConfCase> {};

}  // namespace

TEST_P(ConfKeys, SetUpTheAdapter) {
    const ConfCase& c = GetParam();
    work.write_conf(c.conf);
    EXPECT_EQ(sim.open() > 0, c.plugged);
    EXPECT_EQ(sim.version(), c.plugged ? 0x30u : 0u);
    EXPECT_EQ(sim.set_stream(0x81), c.plugged ? 1 : 0);
    // Goes through stream and not command, because command itself expects success and would fail
    // the unplugged rows.
    auto bytes = hex_bytes("9F 00 00 00");
    EXPECT_EQ(sim.stream(bytes), c.plugged ? 1 : 0);
    EXPECT_EQ(bytes, hex_bytes(c.plugged ? c.id_reply : "9F 00 00 00"));
}

INSTANTIATE_TEST_SUITE_P(Sim, ConfKeys, ::testing::ValuesIn(kConfCases),
                         [](const auto& row) { return row.param.name; });

TEST_F(SimLibrary, ConfIsReadAgainWhenItChanges) {
    work.write_conf("jedec=5E6014\n");
    ASSERT_GT(sim.open(), 0);
    EXPECT_EQ(sim.command("9F 00 00 00"), hex_bytes("FF 5E 60 14"));

    work.write_conf("\n");  // the key is gone: back to its default
    EXPECT_EQ(sim.command("9F 00 00 00"), hex_bytes("FF EF 40 14"));

    work.write_conf("adapter=0\n");
    // The one call made while the conf says the adapter is out, before the next write puts it
    // back.
    EXPECT_EQ(sim.version(), 0u);
    work.write_conf("adapter=1\n");
    EXPECT_EQ(sim.version(), 0u) << "the handle must not survive the replug";
    auto bytes = hex_bytes("9F 00 00 00");
    EXPECT_EQ(sim.stream(bytes), 0);
    EXPECT_EQ(bytes, hex_bytes("9F 00 00 00"));
    ASSERT_GT(sim.open(), 0);
    EXPECT_EQ(sim.version(), 0x30u);

    work.write_conf("jedec=5E6014\n");
    EXPECT_EQ(sim.command("9F 00 00 00"), hex_bytes("FF 5E 60 14"));
    // A missing file counts as one without keys: the default id returns, and the open handle stays
    // valid.
    std::filesystem::remove(work.state_dir() / "sim.conf");
    EXPECT_EQ(sim.command("9F 00 00 00"), hex_bytes("FF EF 40 14"));
}

// Only transfers use up the count: with n = 1, the open comes first and the id read after it still
// goes through.
TEST_F(SimLibrary, UnplugAfterLetsTheNthTransferThroughAndNoMore) {
    for (const int n : {1, 3}) {
        const std::string conf = "unplug_after=" + std::to_string(n) + "\n";
        // Written twice over: the same text again must restart the count as well.
        for (int round = 0; round < 2; ++round) {
            work.write_conf(conf);
            ASSERT_GT(sim.open(), 0) << conf;
            for (int i = 1; i <= n; ++i) {
                EXPECT_EQ(sim.command("9F 00 00 00"), hex_bytes("FF EF 40 14")) << "transfer " << i << " of " << n;
            }
            // The adapter is gone as soon as transfer n has ended, not only when transfer n + 1 is
            // tried.
            EXPECT_EQ(sim.version(), 0u) << "still present after transfer " << n;
            EXPECT_EQ(sim.set_stream(0x80), 0);
            auto bytes = hex_bytes("9F 00 00 00");
            EXPECT_EQ(sim.stream(bytes), 0);
            EXPECT_EQ(bytes, hex_bytes("9F 00 00 00"));
            EXPECT_EQ(sim.open(), -1) << "came back before sim.conf changed";
        }
    }
    work.write_conf("");
    ASSERT_GT(sim.open(), 0);
    EXPECT_EQ(sim.version(), 0x30u);
}

// A loose clip for calls 2 and 3: they go through, read FF and reach no flash (a write enable
// among them never sets WEL); the adapter stays, and the clip answers again from call 4 on.
TEST_F(SimLibrary, LooseLeavesItsCallsUnansweredAndTheFlashUntouched) {
    work.write_conf("loose=2-3\n");
    ASSERT_GT(sim.open(), 0);
    EXPECT_EQ(sim.command("9F 00 00 00"), hex_bytes("FF EF 40 14"));
    EXPECT_EQ(sim.command("06"), hex_bytes("FF"));
    EXPECT_EQ(sim.command("9F 00 00 00"), hex_bytes("FF FF FF FF"));
    EXPECT_EQ(sim.version(), 0x30u);
    // This is call 4, the first after the loose range. Had the 06 of call 2 arrived, WEL would
    // make the status 02.
    EXPECT_EQ(sim.command("05 00"), hex_bytes("FF 00")) << "the write enable of a loose call reached the flash";
    EXPECT_EQ(sim.command("9F 00 00 00"), hex_bytes("FF EF 40 14"));
}

namespace {

struct PowerCutCase {
    std::string name;
    std::string conf;      // before the erase starts
    std::string cut_conf;  // empty: the unplug_after count cuts the power
    // 0 when the adapter itself is gone, 0x30 when only the flash lost its contact and the adapter
    // still answers.
    uint32_t version_during_cut;
};

// With unplug_after=2 the write enable is transfer 1 and the erase transfer 2, so the power goes
// right after the erase frame, before any status read.
const std::vector<PowerCutCase> kPowerCuts = {
    {"AdapterPulled", "", "adapter=0\n", 0},
    {"UnplugAfterCount", "unplug_after=2\n", "", 0},
    {"ClipTakenOff", "", "flash=0\n", 0x30},
};

void PrintTo(const PowerCutCase& c, std::ostream* out) { *out << c.name; }

class PowerCut : public SimLibrary, public ::testing::WithParamInterface<PowerCutCase> {};

}  // namespace

TEST_P(PowerCut, ClearsWelAndCompletesTheOperation) {
    const PowerCutCase& c = GetParam();
    std::vector<uint8_t> content(1u << 20, 0xFF);
    // The one byte that is not FF, in the sector about to be erased, so that a lost erase shows.
    content[0x3000] = 0x00;
    work.write_flash(content);
    work.write_conf(c.conf);
    ASSERT_GT(sim.open(), 0);
    sim.command("06");
    sim.command("20 00 30 00");
    if (!c.cut_conf.empty()) work.write_conf(c.cut_conf);
    EXPECT_EQ(sim.version(), c.version_during_cut);
    // The erase must already be complete in the file during the cut: the 00 at 0x3000 is no longer
    // expected.
    expect_flash_file({});

    work.write_conf("\n");
    ASSERT_GT(sim.open(), 0);
    // Status 00 means that neither busy (01) nor WEL (02) outlived the cut.
    EXPECT_EQ(sim.command("05 00"), hex_bytes("FF 00"));
    EXPECT_EQ(sim.command("03 00 30 00 00"), hex_bytes("FF FF FF FF FF"));
}

INSTANTIATE_TEST_SUITE_P(Sim, PowerCut, ::testing::ValuesIn(kPowerCuts),
                         [](const auto& row) { return row.param.name; });

TEST_F(SimLibrary, FaultKeysReachTheFlash) {
    // Both values are hexadecimal, with or without 0x: weak_bit=100 acts on address 0x100.
    work.write_conf("weak_bit=100\nswap_read=0x200\n");
    ASSERT_GT(sim.open(), 0);
    sim.command("06");
    sim.command("02 00 01 00 00 00");
    sim.command("05 00");
    // Two 00 bytes were programmed, but bit 0 at 0x100 stays set and reads 01. The file check
    // below expects 01 as well, so the fault is in the stored byte.
    EXPECT_EQ(sim.command("03 00 01 00 00 00"), hex_bytes("FF FF FF FF 01 00"));
    sim.command("06");
    sim.command("02 00 02 00 11 22");
    sim.command("05 00");
    // Only the read is swapped: 11 22 comes back as 22 11, while the file keeps 11 at 0x200 and 22
    // at 0x201.
    EXPECT_EQ(sim.command("03 00 02 00 00 00"), hex_bytes("FF FF FF FF 22 11"));
    expect_flash_file({{0x100, 0x01}, {0x101, 0x00}, {0x200, 0x11}, {0x201, 0x22}});
}

TEST_F(SimLibrary, StuckBusyHoldsUntilConfDropsIt) {
    work.write_conf("stuck_busy=1\n");
    ASSERT_GT(sim.open(), 0);
    sim.command("06");
    sim.command("02 00 00 40 A5");
    // 03 is busy (01) plus WEL (02); repeated polls must not end the program, and its byte must
    // not be in the file yet.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(sim.command("05 00"), hex_bytes("FF 03"));
    expect_flash_file({});

    work.write_conf("stuck_busy=0\n");
    EXPECT_EQ(sim.command("05 00"), hex_bytes("FF 00"));
    expect_flash_file({{0x40, 0xA5}});
}

TEST_F(SimLibrary, DatasheetTimingHoldsBusyForTheEraseTime) {
    work.write_conf("timing=datasheet\n");
    ASSERT_GT(sim.open(), 0);
    sim.command("06");
    // Taken before the erase is sent, so the time measured cannot come out shorter than the busy
    // time.
    const auto started = steady_clock::now();
    sim.command("D8 00 00 00");
    EXPECT_EQ(sim.command("05 00"), hex_bytes("FF 03"));
    // Ends the loop if busy never clears; the last status check then fails instead of the test
    // hanging.
    const auto deadline = started + seconds(5);
    // Counts the busy reply above; the read that finds 00 ends the loop uncounted.
    int polls = 1;
    while (sim.command("05 00") != hex_bytes("FF 00") && steady_clock::now() < deadline) {
        ++polls;
        std::this_thread::sleep_for(milliseconds(1));
    }
    // The status bytes clocked count as the bus's time too: 16 clocks a poll at 1.5 MHz.
    const auto clocked = polls * std::chrono::duration_cast<steady_clock::duration>(std::chrono::duration<double>(16 / 1.5e6));
    // 16 clocks at 1.5 MHz are about 10.7 us, so 100 polls add about 1.1 ms to the elapsed time
    // before it is held against 150 ms.
    EXPECT_GE(steady_clock::now() - started + clocked, milliseconds(150));
    EXPECT_EQ(sim.command("05 00"), hex_bytes("FF 00"));
}

TEST_F(SimLibrary, UsbLatencyDelaysEveryCall) {
    constexpr auto kLatency = milliseconds(20);
    work.write_conf("usb_latency_us=20000\n");
    // Times one call alone, so a call without the delay cannot hide behind a slower one. Only a
    // lower bound is checked, since a loaded machine may take longer.
    const auto timed = [](auto call) {
        const auto started = steady_clock::now();
        call();
        return steady_clock::now() - started;
    };
    EXPECT_GE(timed([&] { EXPECT_GT(sim.open(), 0); }), kLatency);
    EXPECT_GE(timed([&] { EXPECT_EQ(sim.version(), 0x30u); }), kLatency);
    EXPECT_GE(timed([&] { EXPECT_EQ(sim.set_stream(0x81), 1); }), kLatency);
    EXPECT_GE(timed([&] { sim.command("05 00"); }), kLatency);
}
