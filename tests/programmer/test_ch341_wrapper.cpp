// The adapter link and the programmer worker against the simulated adapter library, loaded
// from ./dll/CH341DLL.DLL in a temporary working folder as the program loads it.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "Log.h"
#include "SimWorkdir.h"
#include "ch341_wrapper.h"
#include "test_update_support.h"

using namespace std::chrono_literals;

namespace {

// One tick's presence checks, as the worker makes them.
void presence_tick(ch341_class& dev) {
    // The adapter is looked at before the flash, so a change of the adapter reaches both flags on
    // one tick: pulled out, dev_connected and flash_connected drop together; plugged in, the flash
    // is probed at once.
    dev.dev_connect();
    flash_connect(dev);
}

std::vector<uint8_t> erased_flash_with(uint32_t address, uint8_t value) {
    // 1 << 20 is 1 MiB, all FF as erased flash reads, so `address` must stay below 0x100000.
    std::vector<uint8_t> image(1 << 20, 0xFF);
    image[address] = value;
    return image;
}

// Tests on the simulated library with the shared ch341. The working folder is a member, so it
// stands before a test calls ch341.emplace(), which looks for the library there.
class ProgrammerWorker : public ::testing::Test {
protected:
    // TearDown runs before `work` is destroyed, so the adapter object goes while its working
    // folder is still there. A Worker local to the test body has ended by then too.
    void TearDown() override { ch341.reset(); }
    SimWorkdir work;
};

}  // namespace

TEST(AdapterBinding, NoLibraryMeansNoAdapterAndNoCall) {
    SimWorkdir work(/*with_library=*/false);
    ch341.emplace();
    ch341_class& dev = *ch341;
    EXPECT_EQ(dev.dll, nullptr);
    EXPECT_EQ(dev.dll_path.get(), "./dll/CH341DLL.DLL");
    EXPECT_EQ(dev.dll_error.get(), "no adapter library at ./dll/CH341DLL.DLL");
    EXPECT_NE(work.log_text().find("ERROR no adapter library at ./dll/CH341DLL.DLL (looked for "), std::string::npos);
    // A marker: with no library bound the transfer must return 0 and leave the buffer alone, so
    // 0x9F is still there afterwards.
    dev.iobuffer[0] = 0x9F;
    EXPECT_EQ(dev.framed_transfer(1), 0);
    EXPECT_EQ(dev.iobuffer[0], 0x9F);
    {
        // The block ends the worker's life before ch341.reset() takes away the object it works on.
        Worker worker;
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(dev.dev_connected.load(), 0);
        EXPECT_EQ(dev.flash_connected.load(), 0);
        dev.command.store(kCommandExit);
        EXPECT_TRUE(worker.ended_within(1s));
    }
    ch341.reset();
}

// The operator copies the library in while the window runs: the worker's presence check takes it
// within two seconds, and the reason it stood grey for is said once in the log, not at every look.
TEST(AdapterBinding, LibraryPutInPlaceWhileTheWorkerRunsIsTaken) {
    SimWorkdir work(/*with_library=*/false);
    ch341.emplace();
    ch341_class& dev = *ch341;
    {
        Worker worker;
        // Past the first look again, which found nothing either.
        std::this_thread::sleep_for(1200ms);
        EXPECT_EQ(dev.dev_connected.load(), 0);
        work.put_library();
        EXPECT_TRUE(eventually([&dev] { return dev.dev_connected.load() == 1; }, 2s)) << dev.dll_error.get();
        EXPECT_TRUE(eventually([&dev] { return dev.flash_connected.load() == 1; }, 1s));
        EXPECT_EQ(dev.dll_error.get(), "");
        EXPECT_EQ(dev.dll_path.get(), "./dll/CH341DLL.DLL");
    }
    const std::string log = work.log_text();
    size_t said = 0;
    // Each search starts one past the last hit, so every occurrence is counted once. The looks at
    // the start, while waiting and before the copy may together leave one line.
    for (size_t at = log.find("no adapter library at"); at != std::string::npos; at = log.find("no adapter library at", at + 1)) ++said;
    EXPECT_EQ(said, 1u) << log;
    // The log gives the full path of what was bound, while dll_path keeps the relative one.
    EXPECT_NE(log.find("adapter library " + (work.path() / "dll" / "CH341DLL.DLL").string() + " bound"), std::string::npos) << log;
    ch341.reset();
}

TEST(AdapterBinding, FileThatIsNoLibraryLeavesBindingEmpty) {
    SimWorkdir work(/*with_library=*/false);
    // Nine bytes, fewer than an ELF header takes, which is why the loader calls the file too
    // short.
    write_file("dll/CH341DLL.DLL", {'n', 'o', 't', ' ', 'a', ' ', 'l', 'i', 'b'});
    ch341_class dev;
    EXPECT_EQ(dev.dll, nullptr);
    // The loader's own words follow, without the file's name it would put first.
    EXPECT_EQ(dev.dll_error.get(), "adapter library ./dll/CH341DLL.DLL does not load: file too short");
    dev.dev_connect();
    EXPECT_EQ(dev.dev_connected.load(), 0);
}

TEST(AdapterBinding, LibraryLackingAFunctionIsNotBoundNorLeftLoaded) {
    SimWorkdir work(/*with_library=*/false);
    std::filesystem::create_directories("dll");
    // The copied library's one function, CH341OpenDevice, returns 1 for whatever index it gets, so
    // a binding that kept it could take an adapter for present.
    std::filesystem::copy_file(PARTIAL_ADAPTER_PATH, "dll/CH341DLL.DLL");
    {
        ch341_class dev;
        EXPECT_EQ(dev.dll, nullptr);
        EXPECT_EQ(dev.dll_error.get(), "adapter library ./dll/CH341DLL.DLL has no function CH341GetVerIC");
        dev.dev_connect();
        EXPECT_EQ(dev.dev_connected.load(), 0) << "the one function it has was called";
    }
    const auto file = std::filesystem::absolute("dll/CH341DLL.DLL");
    // RTLD_NOLOAD maps nothing: it gives a handle only when the library is in the process already.
    // Such a handle counts as one more reference, so it is closed again below.
    void* still_loaded = dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD);
    EXPECT_EQ(still_loaded, nullptr) << "the library that did not bind stays mapped";
    if (still_loaded != nullptr) dlclose(still_loaded);
}

TEST_F(ProgrammerWorker, FramedTransferClocksExactlyItsBytesBracketedByStreamModes) {
    work.write_conf("trace=1\n");
    ch341.emplace();
    ch341_class& dev = *ch341;
    presence_tick(dev);
    ASSERT_EQ(dev.dev_connected.load(), 1);
    // Drops the calls of the presence checks, so the trace compared below holds this one transfer.
    work.clear_trace();

    // The buffer is sent and filled in place. The flash takes the first 9F as the command while FF
    // comes back, answers EF 40 14 during the next three bytes, and the last two read FF. Byte 6
    // lies just past the frame as a guard.
    for (int i = 0; i < 6; ++i) dev.iobuffer[static_cast<size_t>(i)] = 0x9F;
    dev.iobuffer[6] = 0x5A;
    EXPECT_EQ(dev.framed_transfer(6), 1);
    EXPECT_EQ(dev.ilength, 6);
    const std::vector<uint8_t> expected = {0xFF, 0xEF, 0x40, 0x14, 0xFF, 0xFF};
    EXPECT_EQ(std::vector<uint8_t>(dev.iobuffer.begin(), dev.iobuffer.begin() + 6), expected);
    EXPECT_EQ(dev.iobuffer[6], 0x5A) << "a byte past the frame was touched";

    const std::vector<std::string> trace = {"mode=81", "cs=80 len=6 tx=9F9F9F9F9F9F rx=FFEF4014FFFF", "mode=80"};
    EXPECT_EQ(work.trace(), trace);
}

TEST_F(ProgrammerWorker, EveryTransferOfAWorkerRunIsBracketedByStreamModes) {
    work.write_conf("trace=1\n");
    work.write_flash(erased_flash_with(0x010000, 0x2A));
    ch341.emplace();
    {
        Worker worker;
        ASSERT_TRUE(eventually([] { return ch341->flash_connected.load() == 1; }));
        // The command is a mailbox: the worker sets it back to 0 when it is done, and waiting for
        // 0 is waiting for the result.
        ch341->command.store(kCommandReadTargetId);
        ASSERT_TRUE(eventually([] { return ch341->command.load() == 0; }));
    }
    const auto lines = work.trace();
    // Each transfer must have a mode line of its own on both sides. The neighbours alone would not
    // show a stray mode call, so the total is checked too: 2 transfers make exactly 6 lines.
    size_t transfers = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].rfind("cs=", 0) != 0) continue;
        ++transfers;
        ASSERT_GT(i, 0u);
        ASSERT_LT(i + 1, lines.size());
        EXPECT_EQ(lines[i - 1], "mode=81") << "before transfer " << i;
        EXPECT_EQ(lines[i + 1], "mode=80") << "after transfer " << i;
    }
    EXPECT_GE(transfers, 2u);
    EXPECT_EQ(transfers * 3, lines.size()) << "a stream mode call outside a transfer";
}

TEST_F(ProgrammerWorker, AdapterPluggedInLaterAndPulledOutAndBack) {
    work.write_conf("adapter=0\n");
    ch341.emplace();
    ch341_class& dev = *ch341;
    presence_tick(dev);
    presence_tick(dev);
    EXPECT_EQ(dev.dev_connected.load(), 0);
    EXPECT_EQ(dev.flash_connected.load(), 0);

    // The simulated library takes up the changed settings while loaded, so the same ch341 object
    // sees the adapter come and go without binding again.
    work.write_conf("adapter=1\n");
    presence_tick(dev);  // found and probed on the same tick
    EXPECT_EQ(dev.dev_connected.load(), 1);
    EXPECT_EQ(dev.flash_connected.load(), 1);

    work.write_conf("adapter=0\n");
    presence_tick(dev);  // both drop on one tick
    EXPECT_EQ(dev.dev_connected.load(), 0);
    EXPECT_EQ(dev.flash_connected.load(), 0);

    work.write_conf("adapter=1\n");
    presence_tick(dev);  // back without a restart
    EXPECT_EQ(dev.dev_connected.load(), 1);
    EXPECT_EQ(dev.flash_connected.load(), 1);
}

// `conf` sets what the simulated flash answers. `expected_id` is what is read and kept in jedec_id
// even when the part is refused.
struct JedecCase {
    const char* conf;
    int expected_id;
    bool accepted;
};

class JedecIds : public ProgrammerWorker, public ::testing::WithParamInterface<JedecCase> {};

TEST_P(JedecIds, OnlyTheTwoPartsAreAccepted) {
    const JedecCase& c = GetParam();
    work.write_conf(c.conf);
    ch341.emplace();
    ch341_class& dev = *ch341;
    // Only the adapter is looked for here, so the flash_connect timed below is the first probe and
    // starts with no flash present.
    dev.dev_connect();
    ASSERT_EQ(dev.dev_connected.load(), 1);
    EXPECT_EQ(flash_read_id(dev), c.expected_id);

    const auto start = std::chrono::steady_clock::now();
    flash_connect(dev);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(dev.flash_connected.load(), c.accepted ? 1 : 0);
    EXPECT_EQ(dev.jedec_id.load(), c.expected_id);
    const std::string said = c.accepted ? format_text("INFO flash %06X found", c.expected_id)
                                        : format_text("WARN flash id %06X not accepted", c.expected_id);
    EXPECT_NE(work.log_text().find(said), std::string::npos) << said;
    // A probe that finds no accepted flash while none was present pauses half a second.
    if (c.accepted) {
        EXPECT_LT(took, 400ms);
    } else {
        EXPECT_GE(took, 500ms);
    }
}

// EF4015 differs from an accepted id in its last byte only and C84014 in its first only, so a
// comparison of part of the id would fail here. With flash=0 nothing drives the line and each byte
// reads FF.
INSTANTIATE_TEST_SUITE_P(Ids, JedecIds,
                         ::testing::Values(JedecCase{"jedec=EF4014\n", 0xEF4014, true},
                                           JedecCase{"jedec=5E6014\n", 0x5E6014, true},
                                           JedecCase{"jedec=EF4015\n", 0xEF4015, false},
                                           JedecCase{"jedec=C84014\n", 0xC84014, false},
                                           JedecCase{"jedec=000000\n", 0x000000, false},
                                           JedecCase{"flash=0\n", 0xFFFFFF, false}));

TEST_F(ProgrammerWorker, PresentFlashThatStopsAnsweringDropsWithoutPause) {
    ch341.emplace();
    ch341_class& dev = *ch341;
    // The flash has to be present first: the half-second pause belongs to a probe that had none
    // before, and losing one must show without it.
    presence_tick(dev);
    ASSERT_EQ(dev.flash_connected.load(), 1);

    work.write_conf("flash=0\n");
    const auto start = std::chrono::steady_clock::now();
    presence_tick(dev);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 400ms);
    EXPECT_EQ(dev.dev_connected.load(), 1);
    EXPECT_EQ(dev.flash_connected.load(), 0);
}

// `expected` is the stored byte taken as unsigned: 0x80 gives 128, not -128, and erased flash
// gives 255.
struct TargetIdCase {
    std::optional<uint8_t> stored;  // empty: erased flash
    int expected;
};

class TargetIdRead : public ProgrammerWorker, public ::testing::WithParamInterface<TargetIdCase> {};

TEST_P(TargetIdRead, CommandOneReadsTheByteAt0x010000) {
    const TargetIdCase& c = GetParam();
    if (c.stored) work.write_flash(erased_flash_with(0x010000, *c.stored));
    work.write_conf("trace=1\n");
    ch341.emplace();
    // 7 is none of the expected ids, so a command that ended without storing one would be noticed.
    ch341->vtx_id.store(7);
    {
        Worker worker;
        ASSERT_TRUE(eventually([] { return ch341->flash_connected.load() == 1; }));
        ch341->command.store(kCommandReadTargetId);
        ASSERT_TRUE(eventually([] { return ch341->command.load() == 0; }));
        EXPECT_EQ(ch341->vtx_id.load(), c.expected);
    }
    // 03 is the read command and 01 00 00 the address, so 4 of the 16 bytes go out as the request
    // and the flash's bytes start at the fifth.
    bool frame_seen = false;
    for (const auto& line : work.trace())
        frame_seen = frame_seen || line.rfind("cs=80 len=16 tx=03010000", 0) == 0;
    EXPECT_TRUE(frame_seen) << "no 16-byte read at 0x010000 in the trace";
}

INSTANTIATE_TEST_SUITE_P(Bytes, TargetIdRead,
                         ::testing::Values(TargetIdCase{uint8_t{0x2A}, 42}, TargetIdCase{std::nullopt, 255},
                                           TargetIdCase{uint8_t{0x00}, 0}, TargetIdCase{uint8_t{0x80}, 128}));

// A read whose transfer failed leaves in the buffer what went out (03 01 00 00 00), not the id.
TEST_F(ProgrammerWorker, TargetIdReadThatFailsGivesAnIdOfNoModel) {
    work.write_flash(erased_flash_with(0x010000, 0x2A));
    ch341.emplace();
    {
        Worker worker;
        ASSERT_TRUE(eventually([] { return ch341->flash_connected.load() == 1; }));
        // Pulled out before the read: whichever step of its tick the worker is at, the read fails.
        work.write_conf("adapter=0\n");
        ch341->command.store(kCommandReadTargetId);
        ASSERT_TRUE(eventually([] { return ch341->command.load() == 0; }));
        // The fifth byte of the unanswered request is 00, which would pass for a stored id of 0.
        // -1 lies outside 0 to 255, so no byte in the flash can give it.
        EXPECT_EQ(ch341->vtx_id.load(), -1);
    }
    EXPECT_NE(work.log_text().find("auto detect: the target id read failed"), std::string::npos);
}

TEST_F(ProgrammerWorker, UnknownMailboxValueStaysAndIsIgnored) {
    ch341.emplace();
    Worker worker;
    // A value the worker does not know is not cleared, so whoever waits for 0 after posting one
    // would wait on.
    ch341->command.store(7);
    std::this_thread::sleep_for(350ms);  // several ticks
    EXPECT_EQ(ch341->command.load(), 7);
    EXPECT_EQ(ch341->flash_connected.load(), 1) << "presence checks go on";
    ch341->command.store(kCommandExit);
    EXPECT_TRUE(worker.ended_within(1s));
}

TEST_F(ProgrammerWorker, ExitRequestWhileIdleEndsTheWorker) {
    ch341.emplace();
    Worker worker;
    ASSERT_TRUE(eventually([] { return ch341->flash_connected.load() == 1; }));
    ch341->command.store(kCommandExit);
    EXPECT_TRUE(worker.ended_within(1s));
    // The exit request is not set back to 0 as a finished command is: it stays readable after the
    // worker has gone.
    EXPECT_EQ(ch341->command.load(), kCommandExit);
}

TEST_F(ProgrammerWorker, ExitRequestDuringACommandLetsItFinishAndSurvives) {
    work.write_flash(erased_flash_with(0x010000, 0x2A));
    ch341.emplace();
    Worker worker;
    ASSERT_TRUE(eventually([] { return ch341->flash_connected.load() == 1; }));
    // Slow adapter calls: the exit request lands while the target id read is still going on.
    work.write_conf("trace=1\nusb_latency_us=300000\n");
    // The slow calls, 0.3 s each, are set only after the flash was found, so finding it is not
    // held up by them.
    ch341->command.store(kCommandReadTargetId);
    // Waits until the 16-byte read is in the trace, which shows that the worker has taken the
    // command. An exit request stored sooner could replace the command before the worker saw it.
    ASSERT_TRUE(eventually(
        [&] {
            for (const auto& line : work.trace())
                if (line.rfind("cs=80 len=16", 0) == 0) return true;
            return false;
        },
        10s));
    // This overwrites the read command while the worker is still carrying it out. When done, the
    // worker may clear the mailbox only if its own command is still in it; a plain store of 0
    // would lose the request and the worker would run on.
    ch341->command.store(kCommandExit);
    EXPECT_TRUE(worker.ended_within(5s));
    EXPECT_EQ(ch341->vtx_id.load(), 42) << "the command ran to its end";
    EXPECT_EQ(ch341->command.load(), kCommandExit) << "the clearing replaced the exit request";
}
