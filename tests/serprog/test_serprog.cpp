// The serprog adapter library against the board model behind a pty: what it says of a board and
// how it reads and programs on boards of different limits, how each fault of the board ends, what
// it refuses without losing the board, its settings, the clip's clock and the search of the ports.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "BoardModel.h"
#include "HexBytes.h"
#include "SimAdapter.h"
#include "SimWorkdir.h"

namespace {

// The serprog library loaded from a fresh copy in `folder`: each test starts with a library that
// has seen nothing.
class SerprogLibrary : public SimAdapter {
public:
    explicit SerprogLibrary(const std::filesystem::path& folder) : SimAdapter(copy_in(folder)) {}

private:
    // A name of its own for each copy: the loader would hand back the instance it holds for a
    // name it has seen.
    static std::filesystem::path copy_in(const std::filesystem::path& folder) {
        static int copies = 0;
        const auto copy = folder / ("libserprog-" + std::to_string(++copies) + ".so");
        std::filesystem::copy_file(SERPROG_LIBRARY_FILE, copy, std::filesystem::copy_options::overwrite_existing);
        return copy;
    }
};

constexpr size_t kFlashSize = 1 << 20;

std::vector<uint8_t> random_bytes(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> bytes(size);
    for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(random());
    return bytes;
}

// A 03 read of `length` bytes at `address`, as one transaction; the data it received.
std::vector<uint8_t> read_data(const SerprogLibrary& library, uint32_t address, size_t length, int32_t& result) {
    std::vector<uint8_t> bytes = addressed_frame(0x03, address, 4 + length);
    result = library.stream(bytes);
    return {bytes.begin() + 4, bytes.end()};
}

std::vector<uint8_t> read_data(const SerprogLibrary& library, uint32_t address, size_t length) {
    int32_t result = 0;
    auto data = read_data(library, address, length, result);
    EXPECT_EQ(result, 1) << "read of " << length << " bytes at " << address;
    return data;
}

// The trace's SPI operations: what went out in hex, and how many bytes came back.
struct Operation {
    std::string out;
    size_t in = 0;
};
std::vector<Operation> operations(const SimWorkdir& work) {
    std::vector<Operation> found;
    for (const std::string& line : work.trace()) {
        if (!line.starts_with("O_SPIOP out=")) continue;
        const size_t space = line.find(" in=");
        found.push_back({line.substr(12, space - 12), std::stoul(line.substr(space + 4))});
    }
    return found;
}

class Serprog : public ::testing::Test {
protected:
    // The board, with `conf` in its sim.conf and a random flash, and the library told its port.
    void start(const std::string& conf) {
        work.write_conf(conf);
        work.write_flash(flash);
        board = std::make_unique<BoardModel>(work.state_dir());
        ASSERT_EQ(library.configure("port=" + board->port().string() + "\n"), 1);
    }

    SimWorkdir work{false};
    std::vector<uint8_t> flash = random_bytes(kFlashSize, 7);
    SerprogLibrary library{work.path()};
    std::unique_ptr<BoardModel> board;
};

// Boards that answer alike for the programmer, however they take their bytes.
struct Kind {
    const char* name;
    const char* conf;
    size_t most_out;  // the longest operation the library may send it
    size_t most_in;
};
const Kind kKinds[] = {
    {"pico", "trace=1\n", 4096, 0xFFFFFF},
    {"small_limits", "trace=1\nserprog_max_write=100\nserprog_max_read=300\n", 100, 300},
    {"resets_at_open", "trace=1\nserprog_noise=500\nserprog_name=frser-duino\n", 4096, 0xFFFFFF},
};

class Kinds : public Serprog, public ::testing::WithParamInterface<Kind> {};

TEST_P(Kinds, DescribesReadsAndProgramsAPage) {
    const Kind& kind = GetParam();
    start(kind.conf);
    ASSERT_EQ(library.open(), 1);
    const std::string name = std::string(kind.conf).find("frser") != std::string::npos ? "frser-duino" : "pico-serprog";
    EXPECT_EQ(library.describe(), "kind=serprog\nport=" + board->device() + "\nname=" + name + "\nspi_clock_hz=62500000\n");
    EXPECT_EQ(library.version(), 1u);
    EXPECT_EQ(library.command("9F 00 00 00 00 00"), hex_bytes("FF EF 40 14 FF FF"));

    // A read longer than the board reads at once stays one read for the flash, at one address on.
    const auto data = read_data(library, 0x0FF800, 4096);
    std::vector<uint8_t> wrapped(flash.begin() + 0x0FF800, flash.end());
    wrapped.insert(wrapped.end(), flash.begin(), flash.begin() + 2048);
    EXPECT_EQ(data, wrapped) << "the read wraps at the end of the array, as the flash does";

    // Erase a sector, then program a page off its start in one batch: write enable, the program
    // and a status read.
    std::vector<uint8_t> erase = hex_bytes("06 20 02 30 00");
    ASSERT_EQ(library.batch(erase, {1, 4}), 1);
    for (int polls = 0; library.command("05 00")[1] & 1; ++polls) ASSERT_LT(polls, 10);
    const auto page = random_bytes(256, 9);
    std::vector<uint8_t> bytes = hex_bytes("06 02 02 30 10");
    bytes.insert(bytes.end(), page.begin(), page.end());
    bytes.insert(bytes.end(), {0x05, 0x00});
    ASSERT_EQ(library.batch(bytes, {1, 260, 2}), 1);
    EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end() - 1, [](uint8_t b) { return b == 0xFF; }))
        << "what the flash did not drive reads 0xFF";
    for (int polls = 0; library.command("05 00")[1] & 1; ++polls) ASSERT_LT(polls, 10);
    std::vector<uint8_t> expected(256, 0xFF);
    std::copy(page.begin(), page.begin() + 0xF0, expected.begin() + 0x10);
    std::copy(page.begin() + 0xF0, page.end(), expected.begin());
    EXPECT_EQ(read_data(library, 0x023000, 256), expected) << "the page latch wraps inside the page";

    const auto sent = operations(work);
    for (const Operation& operation : sent) {
        EXPECT_LE(operation.out.size() / 2, kind.most_out) << operation.out;
        EXPECT_LE(operation.in, kind.most_in) << operation.out;
    }
    const auto programs = std::count_if(sent.begin(), sent.end(), [](const Operation& o) { return o.out.starts_with("02"); });
    EXPECT_EQ(programs, kind.most_out >= 260 ? 1 : 4) << "a page in pieces of at most " << kind.most_out - 4 << " bytes";
}

INSTANTIATE_TEST_SUITE_P(Boards, Kinds, ::testing::ValuesIn(kKinds),
                         [](const auto& each) { return std::string(each.param.name); });

// A board that fails after one good SPI operation: the next call fails, the board counts as lost
// and the reason is said; once the board is well again, it opens and reads again.
struct Fault {
    const char* name;
    const char* conf;
    const char* said;
};
const Fault kFaults[] = {
    {"nak", "serprog_fault=nak\nserprog_fault_after=1\n", "the board answered NAK to O_SPIOP (4 bytes out, 4096 in)"},
    {"short_answer", "serprog_fault=short\nserprog_fault_after=1\n", "4095 of its 4096 bytes after ACK came"},
    {"silent", "serprog_fault=silent\nserprog_fault_after=1\n", "its ACK did not come"},
    {"unplugged", "unplug_after=1\n", "the port is gone"},
};

class Faults : public Serprog, public ::testing::WithParamInterface<Fault> {};

TEST_P(Faults, EndTheSessionWithTheirReason) {
    start("");
    ASSERT_EQ(library.open(), 1);
    work.write_conf(GetParam().conf);
    read_data(library, 0, 16);
    ::testing::internal::CaptureStderr();
    int32_t result = -1;
    read_data(library, 0, 4096, result);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(library.version(), 0u) << "the board counts as lost";
    std::vector<uint8_t> id = hex_bytes("9F 00 00 00");
    EXPECT_EQ(library.stream(id), 0) << "and every later call fails";
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find(GetParam().said), std::string::npos) << said;

    work.write_conf("");
    // The model takes a few milliseconds to see sim.conf change (and a pulled board to come back).
    for (int tries = 0; library.open() != 1; ++tries) {
        ASSERT_LT(tries, 100) << "the board did not open again";
        usleep(20'000);
    }
    EXPECT_EQ(read_data(library, 0x1000, 4096), std::vector<uint8_t>(flash.begin() + 0x1000, flash.begin() + 0x2000));
}

INSTANTIATE_TEST_SUITE_P(Boards, Faults, ::testing::ValuesIn(kFaults),
                         [](const auto& each) { return std::string(each.param.name); });

// What the library refuses before it sends anything: the board stays there.
struct Refused {
    const char* name;
    const char* frame;
    uint32_t chip_select;
    const char* said;  // on standard error; "" for nothing
};
const Refused kRefused[] = {
    {"unknown_opcode", "C0 00 00 00", 0x80, "opcode C0 is no command this library knows the answer of"},
    {"unsplittable_answer", "9F 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", 0x80,
     "opcode 9F with 20 bytes: the board takes at most 16 bytes out and 12 in at once, and this command cannot be split"},
    {"unsplittable_write", "01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", 0x80, ""},
    {"another_select_pin", "9F 00 00 00", 0x81, ""},
};

class Refusals : public Serprog, public ::testing::WithParamInterface<Refused> {};

TEST_P(Refusals, SendNothingAndKeepTheBoard) {
    start("trace=1\nserprog_max_write=16\nserprog_max_read=12\n");
    // 01 with 20 bytes is longer than 16 out; the 9F frame's answer longer than 12 in.
    ASSERT_EQ(library.open(), 1);
    const size_t sent_before = operations(work).size();
    ::testing::internal::CaptureStderr();
    std::vector<uint8_t> bytes = hex_bytes(GetParam().frame);
    EXPECT_EQ(library.stream(bytes, GetParam().chip_select), 0);
    const std::string said = ::testing::internal::GetCapturedStderr();
    if (*GetParam().said != '\0') {
        EXPECT_NE(said.find(GetParam().said), std::string::npos) << said;
    }
    EXPECT_EQ(operations(work).size(), sent_before) << "nothing went to the board";
    EXPECT_EQ(library.version(), 1u) << "the board is still there";
}

INSTANTIATE_TEST_SUITE_P(Boards, Refusals, ::testing::ValuesIn(kRefused),
                         [](const auto& each) { return std::string(each.param.name); });

TEST_F(Serprog, RefusesABoardWithoutTheSpiOperation) {
    start("serprog_spi=0\n");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(library.open(), -1);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("the board has no SPI operation (O_SPIOP)"), std::string::npos) << said;
}

TEST_F(Serprog, ChipSelectNoneAndModes) {
    start("trace=1\n");
    ASSERT_EQ(library.open(), 1);
    const size_t sent_before = operations(work).size();
    std::vector<uint8_t> bytes = hex_bytes("9F 00 00 00");
    EXPECT_EQ(library.stream(bytes, 0x00), 1);
    EXPECT_EQ(bytes, hex_bytes("FF FF FF FF")) << "no chip selected: nothing answers";
    EXPECT_EQ(operations(work).size(), sent_before);
    EXPECT_EQ(library.set_stream(0x81), 1);
    EXPECT_EQ(library.set_stream(0x01), 0) << "least significant bit first";
    EXPECT_EQ(library.set_stream(0x84), 0) << "dual I/O";
    EXPECT_EQ(library.version(), 1u);
}

TEST_F(Serprog, SettingsAreTakenWholeOrNotAtAll) {
    struct Case {
        const char* settings;
        int32_t taken;
    };
    const Case cases[] = {
        {"baud=115200\n", 1},        {"baud=2000000\nspi_clock_hz=20000000\n", 1},
        {"baud=12345\n", 0},         {"spi_clock_hz=0\n", 0},
        {"colour=red\n", 0},         {"port=\n", 0},
        {"spi_clock_hz=1000\nx\n", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(library.configure(c.settings), c.taken) << c.settings;
    EXPECT_EQ(library.configure("spi_clock_hz=1\n", kMostAdapters), 0) << "no such index";

    // The last taken clock, 20 MHz, holds at the open: the fastest step below it.
    start("");
    ASSERT_EQ(library.open(), 1);
    EXPECT_NE(library.describe().find("spi_clock_hz=15625000\n"), std::string::npos) << library.describe();
    ASSERT_EQ(library.configure("spi_clock_hz=1000000\n"), 1);
    EXPECT_NE(library.describe().find("spi_clock_hz=976562\n"), std::string::npos) << "set at once on the open board";
}

TEST_F(Serprog, AClipTooSlowForTheClockReadsWrongUntilItIsLowered) {
    start("clip_mhz=20\n");
    ASSERT_EQ(library.open(), 1);
    const std::vector<uint8_t> expected(flash.begin(), flash.begin() + 4096);
    EXPECT_NE(read_data(library, 0, 4096), expected) << "at 62.5 MHz";
    ASSERT_EQ(library.configure("spi_clock_hz=20000000\n"), 1);
    EXPECT_EQ(read_data(library, 0, 4096), expected) << "at 15.625 MHz";
}

// The ports it looks at without port=: the boards among them by name, each asked once; a port
// that does not answer, and one held elsewhere when first seen, are not listed; one held elsewhere
// after it was seen stays.
TEST_F(Serprog, FindsTheBoardsAmongThePorts) {
    work.write_conf("1:serprog_name=stm32-vserprog\n2:serprog_fault=silent\n");
    std::vector<std::unique_ptr<BoardModel>> boards;
    for (unsigned index = 0; index < 4; ++index) boards.push_back(std::make_unique<BoardModel>(work.state_dir(), index));
    const int holder = ::open(boards[3]->device().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    std::string ports;
    for (unsigned index = 4; index-- > 0;) ports += boards[index]->port().string() + ":";
    setenv("NIMBREL_SERIAL_PORTS", ports.c_str(), 1);
    const auto described = [&](uint32_t index) { return library.describe(index); };
    EXPECT_EQ(described(0), "kind=serprog\nport=" + boards[0]->device() + "\nname=pico-serprog\n");
    EXPECT_EQ(described(1), "kind=serprog\nport=" + boards[1]->device() + "\nname=stm32-vserprog\n");
    EXPECT_EQ(described(2), "") << "the silent port and the held one";
    close(holder);
    EXPECT_EQ(described(2), "kind=serprog\nport=" + boards[3]->device() + "\nname=pico-serprog\n") << "free now";
    const int again = ::open(boards[3]->device().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_EQ(flock(again, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(described(2), "kind=serprog\nport=" + boards[3]->device() + "\nname=pico-serprog\n") << "seen before";
    EXPECT_EQ(library.open(2), -1) << "but not opened while held";
    close(again);
    ASSERT_EQ(library.open(1), 1);
    EXPECT_EQ(library.version(1), 1u);
    unsetenv("NIMBREL_SERIAL_PORTS");
}

}  // namespace
