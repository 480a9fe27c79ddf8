// The simulated adapter's contract apart from sim.conf: its flash file, the trace, device
// indexes, chip selects, and callers on several threads.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "SimTestSupport.h"

namespace fs = std::filesystem;

// Drives the simulated adapter library through its adapter calls and compares the replies with the
// files it leaves in the state folder. Tests on the SimLibrary fixture share one pattern: write
// sim.conf or flash content, open the adapter, send frames as hex text, then read the flash file
// or trace. A reply has one byte for each byte sent, so opcode and address bytes come back as FF
// ahead of the data. Programs and erases are followed by a status read, which finishes them before
// the flash file is compared.
TEST_F(SimLibrary, ExportsOnlyTheAdapterFunctions) {
    // The Itanium-mangled names of flashmodel::SpiFlash::select() and exchange(unsigned char); a
    // null lookup means that the library does not export them.
    EXPECT_EQ(sim.symbol("_ZN10flashmodel8SpiFlash6selectEv"), nullptr);
    EXPECT_EQ(sim.symbol("_ZN10flashmodel8SpiFlash8exchangeEh"), nullptr);
}

TEST_F(SimLibrary, FirstCallCreatesAnErasedFlashFile) {
    // Must come before version(): loading the library alone creates no file, while the first call
    // does, even though it returns 0 because nothing is open yet.
    EXPECT_FALSE(fs::exists(work.state_dir() / "sim-flash.bin"));
    EXPECT_EQ(sim.version(), 0u);
    expect_flash_file({});
}

TEST_F(SimLibrary, ExistingFlashFileIsTheFlashContent) {
    std::vector<uint8_t> content(1u << 20, 0xFF);
    content[0x010000] = 0x2A;
    work.write_flash(content);
    ASSERT_GT(sim.open(), 0);
    // Four FF bytes answer the opcode and the three address bytes; the fifth is the byte at
    // 0x010000.
    EXPECT_EQ(sim.command("03 01 00 00 00"), hex_bytes("FF FF FF FF 2A"));
    expect_flash_file({{0x010000, 0x2A}});
}

namespace {

// The parameter is the byte count of a zero-filled flash file, one too short for the 1 MiB part
// and one too long.
class WrongSizeFlashFile : public SimLibrary, public ::testing::WithParamInterface<size_t> {};

}  // namespace

TEST_P(WrongSizeFlashFile, IsMadeThePartsSize) {
    const size_t size = GetParam();
    // The read below returns addresses 2 and 3, so this tells whether address 3 lies inside the
    // given file. With 3 bytes, address 2 is the file's last 00 and address 3 is filled up with
    // FF; with 1 MiB + 5 bytes both come from the file.
    const bool short_file = size < 4;
    work.write_flash(std::vector<uint8_t>(size, 0x00));
    ASSERT_GT(sim.open(), 0);
    EXPECT_EQ(sim.command("03 00 00 02 00 00"), hex_bytes(short_file ? "FF FF FF FF 00 FF" : "FF FF FF FF 00 00"));
    const auto file = work.flash();
    ASSERT_EQ(file.size(), 1u << 20);
    EXPECT_EQ(file[2], 0x00);
    EXPECT_EQ(file[3], short_file ? 0xFF : 0x00);
}

INSTANTIATE_TEST_SUITE_P(Sim, WrongSizeFlashFile, ::testing::Values(size_t{3}, size_t{(1u << 20) + 5}));

TEST_F(SimLibrary, ProgramsAndErasesAreWrittenThrough) {
    ASSERT_GT(sim.open(), 0);
    sim.command("06");
    sim.command("02 00 01 00 DE AD BE EF");
    // The first status read still shows BUSY and WEL (03), the second shows both clear (00), so
    // the file is compared after the program has finished.
    EXPECT_EQ(sim.command("05 00"), hex_bytes("FF 03"));
    EXPECT_EQ(sim.command("05 00"), hex_bytes("FF 00"));
    expect_flash_file({{0x100, 0xDE}, {0x101, 0xAD}, {0x102, 0xBE}, {0x103, 0xEF}});

    sim.command("06");
    sim.command("02 01 00 00 00");
    sim.command("05 00");
    expect_flash_file({{0x100, 0xDE}, {0x101, 0xAD}, {0x102, 0xBE}, {0x103, 0xEF}, {0x010000, 0x00}});

    sim.command("06");
    // Erases 0x0000-0x0FFF, which returns the four bytes at 0x100 to FF but leaves the 00 at
    // 0x010000 alone.
    sim.command("20 00 00 00");
    sim.command("05 00");
    expect_flash_file({{0x010000, 0x00}});
}

TEST_F(SimLibrary, TraceHasOneLinePerStreamCall) {
    work.write_conf("trace=1\n");
    ASSERT_GT(sim.open(), 0);
    EXPECT_EQ(sim.set_stream(0x81), 1);
    sim.command("9F 9F 9F 9F 9F 9F");
    EXPECT_EQ(sim.set_stream(0x80), 1);
    auto select_d1 = hex_bytes("06");
    EXPECT_EQ(sim.stream(select_d1, 0x81), 1);
    auto other_device = hex_bytes("06");
    // Index 1 has no adapter, so the call fails, yet its line is expected in the same trace as
    // those of index 0.
    EXPECT_EQ(sim.stream(other_device, SimAdapter::kFlashSelect, 1), 0);
    // The library is already loaded and open here: a changed sim.conf takes effect at the next
    // call.
    work.write_conf("trace=1\nadapter=0\n");
    EXPECT_EQ(sim.set_stream(0x81), 0);
    auto unplugged = hex_bytes("05 00");
    EXPECT_EQ(sim.stream(unplugged), 0);
    // With tracing off again, neither this open nor the ID read adds a line. The open under
    // trace=1 has none in the list either.
    work.write_conf("trace=0\n");
    EXPECT_GT(sim.open(), 0);
    sim.command("9F 00 00 00");

    const std::vector<std::string> want = {
        "mode=81",
        "cs=80 len=6 tx=9F9F9F9F9F9F rx=FFEF4014FFFF",
        "mode=80",
        "cs=81 len=1 tx=06 rx=FF",
        "cs=80 len=1 tx=06 failed=no-device",
        "mode=81 failed=unplugged",
        "cs=80 len=2 tx=0500 failed=unplugged",
    };
    EXPECT_EQ(work.trace(), want);
}

// A batch's transactions each on a line of their own, marked with their place in it; a batch
// refused whole, one on an index without an adapter and one an unplug cut say so.
TEST_F(SimLibrary, TraceHasALinePerTransactionOfABatch) {
    work.write_conf("trace=1\n");
    ASSERT_GT(sim.open(), 0);
    std::vector<std::vector<uint8_t>> batch{hex_bytes("06"), hex_bytes("05 00")};
    EXPECT_EQ(sim.batch(batch), 1);
    // The empty second transaction makes the library refuse the batch as a whole: the trace has
    // one failed line and none for the 06.
    std::vector<std::vector<uint8_t>> refused{hex_bytes("06"), {}};
    EXPECT_EQ(sim.batch(refused), 0);
    std::vector<std::vector<uint8_t>> elsewhere{hex_bytes("06")};
    EXPECT_EQ(sim.batch(elsewhere, SimAdapter::kFlashSelect, 1), 0);
    // One more transaction goes through before the adapter is gone, so the batch returns 0
    // although its 04 was carried out and traced.
    work.write_conf("trace=1\nunplug_after=1\n");
    std::vector<std::vector<uint8_t>> cut{hex_bytes("04"), hex_bytes("05 00")};
    EXPECT_EQ(sim.batch(cut), 0);

    const std::vector<std::string> want = {
        "batch=1/2 cs=80 len=1 tx=06 rx=FF",
        "batch=2/2 cs=80 len=2 tx=0500 rx=FF02",
        "batch=2 cs=80 failed=bad-lengths",
        "batch=1 cs=80 failed=no-device",
        "batch=1/2 cs=80 len=1 tx=04 rx=FF",
        "batch=2/2 cs=80 len=2 tx=0500 failed=unplugged",
    };
    EXPECT_EQ(work.trace(), want);
}

TEST_F(SimLibrary, IndexesPastTheAdaptersFail) {
    // Each sim.conf text with indexes it leaves without an adapter. With adapters=3 the valid ones
    // are 0 to 2, so 3 is the first to fail.
    const std::pair<const char*, std::vector<uint32_t>> rows[] = {
        {"", {1u, 2u, 0xFFFFFFFFu}},
        {"adapters=3\n", {3u, 16u, 0xFFFFFFFFu}},
    };
    for (const auto& [conf, indexes] : rows) {
        work.write_conf(conf);
        ASSERT_GT(sim.open(), 0) << conf;
        for (const uint32_t index : indexes) {
            EXPECT_EQ(sim.open(index), -1) << conf << index;
            EXPECT_EQ(sim.version(index), 0u) << conf << index;
            EXPECT_EQ(sim.set_stream(0x81, index), 0) << conf << index;
            auto bytes = hex_bytes("9F 00 00 00");
            EXPECT_EQ(sim.stream(bytes, SimAdapter::kFlashSelect, index), 0) << conf << index;
            // A failed transfer must leave the caller's buffer as it was sent.
            EXPECT_EQ(bytes, hex_bytes("9F 00 00 00")) << conf << index;
            EXPECT_EQ(sim.describe(index), "") << conf << index;
        }
        EXPECT_EQ(sim.version(), 0x30u);
    }
    EXPECT_FALSE(fs::exists(work.state_dir() / "sim-flash-3.bin"));
}

// Each index its own flash file, trace and keys; "k:" keys over the shared ones, in any order.
TEST_F(SimLibrary, EachAdapterHasItsOwnFlashTraceAndKeys) {
    // Index 1's jedec wins although the shared key comes later, index 0 falls back to the shared
    // one, and index 2, with flash=0, reads only FF.
    work.write_conf("2:flash=0\n1:jedec=5E6014\njedec=C84014\nadapters=3\n1:trace=1\n1:adapters=5\n");
    const char* const ids[] = {"FF C8 40 14", "FF 5E 60 14", "FF FF FF FF"};
    for (uint32_t index = 0; index < 3; ++index) {
        ASSERT_GT(sim.open(index), 0) << index;
        auto bytes = hex_bytes("9F 00 00 00");
        EXPECT_EQ(sim.stream(bytes, SimAdapter::kFlashSelect, index), 1) << index;
        EXPECT_EQ(bytes, hex_bytes(ids[index])) << index;
    }
    EXPECT_EQ(sim.open(3), -1) << "adapters= takes no index";
    // Enables, programs and finishes on index 1 alone, so that its file can be compared with the
    // untouched one of index 0.
    for (const char* frame : {"06", "02 00 01 00 5A", "05 00"}) {
        auto bytes = hex_bytes(frame);
        EXPECT_EQ(sim.stream(bytes, SimAdapter::kFlashSelect, 1), 1) << frame;
    }
    std::vector<uint8_t> want(1u << 20, 0xFF);
    EXPECT_EQ(work.flash(), want) << "index 1 wrote into index 0's flash";
    want[0x100] = 0x5A;
    EXPECT_EQ(read_file(work.state_dir() / "sim-flash-1.bin"), want);
    EXPECT_EQ(work.trace(), std::vector<std::string>{});
    EXPECT_EQ(file_text(work.state_dir() / "sim-trace-1.log"),
              "cs=80 len=4 tx=9F000000 rx=FF5E6014\ncs=80 len=1 tx=06 rx=FF\ncs=80 len=5 tx=020001005A rx=FFFFFFFFFF\n"
              "cs=80 len=2 tx=0500 rx=FF03\n");
}

TEST_F(SimLibrary, DescribesEachAdapterWithoutOpeningIt) {
    work.write_conf("adapters=3\n1:adapter=0\n");
    const std::string state =
        "kind=simulated\nstate=" + fs::canonical(work.state_dir()).string() + "\nspi_clock_hz=1500000\n";
    EXPECT_EQ(sim.describe(0), state);
    EXPECT_EQ(sim.describe(1), "") << "an adapter pulled out";
    EXPECT_EQ(sim.describe(2), state) << "the same state folder: the index tells them apart";
    EXPECT_EQ(sim.describe(3), "");
    EXPECT_EQ(sim.version(0), 0u) << "describing opened the adapter";
    char small[8] = "untold";
    // The return value is the full length even when the 8-byte buffer is too small, so a caller
    // can learn the size it needs.
    EXPECT_EQ(sim.describe_into(0, small, sizeof small), static_cast<int32_t>(state.size()));
    EXPECT_STREQ(small, "untold") << "a text that does not fit is not written";
}

TEST_F(SimLibrary, OtherChipSelectsSelectNothing) {
    ASSERT_GT(sim.open(), 0);
    // 0x81 and 0x82 share the high bit of the flash's 0x80 but differ in the low bits; the other
    // three have that bit clear. The transfer still succeeds, with undriven FF bytes.
    for (const uint32_t chip_select : {0x00u, 0x01u, 0x81u, 0x82u, 0x7Fu}) {
        auto id = hex_bytes("9F 00 00 00");
        EXPECT_EQ(sim.stream(id, chip_select), 1) << chip_select;
        EXPECT_EQ(id, hex_bytes("FF FF FF FF")) << chip_select;
        auto enable = hex_bytes("06");
        EXPECT_EQ(sim.stream(enable, chip_select), 1) << chip_select;
        EXPECT_EQ(sim.command("05 00"), hex_bytes("FF 00")) << "the flash saw chip select " << chip_select;
    }
}

TEST_F(SimLibrary, StreamNeedsAnOpenedAdapter) {
    EXPECT_EQ(sim.version(), 0u);
    // The stream mode can be set before the adapter is opened; only the transfer is refused.
    EXPECT_EQ(sim.set_stream(0x81), 1);
    auto bytes = hex_bytes("9F 00 00 00");
    EXPECT_EQ(sim.stream(bytes), 0);
    EXPECT_EQ(bytes, hex_bytes("9F 00 00 00"));
    ASSERT_GT(sim.open(), 0);
    EXPECT_EQ(sim.stream(bytes), 1);
    EXPECT_EQ(bytes, hex_bytes("FF EF 40 14"));
}

TEST(SimStateFolder, IsTheLibrarysFolderWithoutTheVariable) {
    SimWorkdir work;
    // Has to run before the library is loaded. The fixture would not do, since it constructs its
    // adapter before a test body starts.
    unsetenv("CH341SIM_DIR");
    SimAdapter sim;
    ASSERT_TRUE(sim.loaded());
    ASSERT_GT(sim.open(), 0);
    EXPECT_EQ(fs::file_size(work.path() / "dll" / "sim-flash.bin"), 1u << 20);
    EXPECT_FALSE(fs::exists(work.state_dir() / "sim-flash.bin"));
}

TEST_F(SimLibrary, CallersOnSeveralThreadsGetWholeTransactions) {
    ASSERT_GT(sim.open(), 0);
    constexpr int kThreads = 4;
    constexpr int kTransfers = 200;
    // One counter per thread, so that no two threads write the same element and no lock is needed.
    std::vector<int> wrong(kThreads, 0);
    {
        // The inner scope joins the threads: each jthread joins in its destructor, before the
        // counters are read.
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < kTransfers; ++i) {
                    auto bytes = hex_bytes("9F 00 00 00");
                    if (sim.stream(bytes) != 1 || bytes != hex_bytes("FF EF 40 14")) ++wrong[static_cast<size_t>(t)];
                }
            });
        }
    }
    EXPECT_EQ(wrong, std::vector<int>(kThreads, 0));
}
