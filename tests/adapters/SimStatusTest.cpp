// The flash's status registers in the simulated adapter's state folder: protect= and status2= put
// a protected or locked flash on the clip, wp=0 pulls its /WP pin low, and sim-status keeps the
// registers' non-volatile bits for the next process, as the chip keeps them over a power cycle.
#include <filesystem>
#include <memory>
#include <string>

#include "SimTestSupport.h"
#include "SimWorkdir.h"

namespace fs = std::filesystem;

namespace {

class SimStatus : public SimLibrary {
protected:
    // Status register 1 without WEL, which a refused write leaves set, and status register 2.
    std::string registers(const SimAdapter& adapter) const {
        const auto status1 = adapter.command("05 00")[1] & ~0x02;
        const auto status2 = adapter.command("35 00")[1];
        char text[8];
        std::snprintf(text, sizeof text, "%02X %02X", status1, status2);
        return text;
    }
    std::string registers() const { return registers(sim); }
    std::string stored() const { return file_text(work.state_dir() / "sim-status"); }

    // Another process on the same state folder: the library loaded anew from a copy of it.
    std::unique_ptr<SimAdapter> another_process() const {
        const fs::path copy = work.path() / "dll" / ("copy-" + std::to_string(++copies_) + ".so");
        fs::copy_file(work.path() / "dll" / "CH341DLL.DLL", copy);
        auto adapter = std::make_unique<SimAdapter>(copy);
        EXPECT_GT(adapter->open(), 0);
        return adapter;
    }

    void write_status(const char* frame) const {
        sim.command("06");
        sim.command(frame);
        sim.command("05 00");
    }

    void replug() const {
        work.write_conf(conf_ + "adapter=0\n");
        EXPECT_EQ(sim.version(), 0u);
        work.write_conf(conf_);
        ASSERT_GT(sim.open(), 0);
    }

    void start(const std::string& conf) {
        conf_ = conf;
        work.write_conf(conf);
        ASSERT_GT(sim.open(), 0);
    }

private:
    std::string conf_;
    mutable int copies_ = 0;
};

}  // namespace

TEST_F(SimStatus, TheKeysSetBothRegistersAndWritesAreKeptForTheNextProcess) {
    start("protect=1C\nstatus2=42\n");
    EXPECT_EQ(registers(), "1C 42");
    write_status("01 00 02");
    EXPECT_EQ(registers(), "00 02");
    EXPECT_EQ(stored(), "00 02 1C 42\n");
    EXPECT_EQ(registers(*another_process()), "00 02");
    // Another key changes: the flash on the clip stays the one that was written.
    start("protect=1C\nstatus2=42\ntrace=0\n");
    EXPECT_EQ(registers(), "00 02");
    // Either key changes: another flash is put on the clip.
    start("protect=1C\nstatus2=40\n");
    EXPECT_EQ(registers(), "1C 40");
    EXPECT_EQ(stored(), "1C 40 1C 40\n");
    start("");
    EXPECT_EQ(registers(), "00 00");
}

TEST_F(SimStatus, AVolatileWriteIsLostToTheNextProcessAndToAReplug) {
    start("protect=1C\n");
    sim.command("50");
    sim.command("01 00 40");
    EXPECT_EQ(registers(), "00 40");
    EXPECT_EQ(registers(*another_process()), "1C 00");
    replug();
    EXPECT_EQ(registers(), "1C 00");
}

TEST_F(SimStatus, APowerSupplyLockDownLastsUntilTheAdapterIsUnplugged) {
    start("protect=1C\nstatus2=01\n");
    write_status("01 00 00");
    EXPECT_EQ(registers(), "1C 01");
    EXPECT_EQ(registers(*another_process()), "1C 01") << "the flash kept its power between the processes";
    replug();
    EXPECT_EQ(registers(), "1C 00");
    EXPECT_EQ(stored(), "1C 00 1C 01\n");
    write_status("01 00 00");
    EXPECT_EQ(registers(), "00 00");
}

TEST_F(SimStatus, TheWpPinPulledLowLocksTheRegistersUnderSrp0) {
    start("protect=9C\nwp=0\n");
    write_status("01 80 00");
    EXPECT_EQ(registers(), "9C 00");
    start("protect=9C\n");
    write_status("01 80 00");
    EXPECT_EQ(registers(), "80 00");
}
