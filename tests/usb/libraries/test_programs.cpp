// The program's own path over each adapter library: the real binding from ./dll/CH341DLL.DLL,
// the programmer worker's presence checks, command 1 and a full 65536-byte update, ending with
// the same flash on every library; and each flash fault ending the update as it must.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "Libraries.h"
#include "ch341_wrapper.h"
#include "flash.h"
#include "update.h"
#include "test_update_support.h"

namespace {

using namespace std::chrono_literals;

constexpr uint8_t kNewTargetId = 0x17;
constexpr size_t kTargetAddress = 0x010000;

std::vector<uint8_t> image() {
    std::vector<uint8_t> bytes(65536);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
    return bytes;
}

struct ProgramResult {
    int target_id_read = -1;
    int success = -1;
};

// Runs the programmer worker in the current working folder until the adapter and flash are
// present, then command 1, then an update with ./fw.bin; ends the worker with 255.
ProgramResult run_program() {
    ProgramResult result;
    write_file("fw.bin", image());
    ch341.emplace();
    EXPECT_TRUE(ch341->dll) << "./dll/CH341DLL.DLL did not bind";
    {
        const Worker worker;
        ch341_class& dev = *ch341;
        const bool present = eventually([&] { return dev.dev_connected == 1 && dev.flash_connected == 1; }, 10s);
        EXPECT_TRUE(present) << "adapter " << dev.dev_connected << " flash " << dev.flash_connected;
        if (present) {
            dev.command = kCommandReadTargetId;
            EXPECT_TRUE(eventually([&] { return dev.command == kCommandIdle; }, 10s));
            result.target_id_read = dev.vtx_id;

            dev.fw_path.set("fw.bin");
            dev.vtx_id = kNewTargetId;
            dev.command = kCommandUpdate;
            EXPECT_TRUE(eventually([&] { return dev.command == kCommandIdle; }, 60s));
            result.success = dev.success;
        }
    }
    ch341.reset();
    return result;
}

class Program : public ::testing::TestWithParam<const Library*> {};

TEST_P(Program, UpdatesThroughTheLibraryAsOnTheSimulatedAdapter) {
    const Library& library = *GetParam();
    LibraryFolder folder(library);
    auto before = flash_before();
    before[kTargetAddress] = 0x2A;
    folder.work.write_flash(before);

    const auto result = run_program();
    EXPECT_EQ(result.target_id_read, 0x2A);
    EXPECT_EQ(result.success, 1);
    EXPECT_TRUE(folder.work.flash() == layout_after(image(), kNewTargetId)) << "the flash is not the image's layout";
    const std::string log = folder.work.log_text();
    EXPECT_EQ(log.find(": a CH347") != std::string::npos, &library == &kCh347Usb) << log;
}

INSTANTIATE_TEST_SUITE_P(Libraries, Program, ::testing::Values(&kSim, &kCh341Usb, &kCh347Usb),
                         [](const auto& row) { return library_name(*row.param); });

struct Fault {
    const char* name;
    std::string conf;
    std::vector<uint8_t> image;
    std::string reason;  // in the failure's reason
};

const Fault kFaults[] = {
    {"weak_bit", "weak_bit=100\n", std::vector<uint8_t>(300, 0x00),
     "read-back differs at 0x000100: wrote 00, read 01; 1 byte differs"},
    {"stuck_busy", "stuck_busy=1\n", patterned(300), "64 KiB block erase at 0x000000: the flash stayed busy for"},
    // Pulled out during the erase: after 12 calls (sim), SPI packets (CH341A) or frames (CH347).
    {"unplugged", "unplug_after=12\n", patterned(300), "the adapter reported a failed transfer"},
    // Every block protected: told before anything is erased.
    {"protected", "protect=1C\n", patterned(300),
     "the flash is write-protected at 0x000000-0x0FFFFF (status registers 1C 00): nimbrel unprotect clears it"},
};

void PrintTo(const Fault& fault, std::ostream* out) { *out << fault.name; }

class Faults : public ::testing::TestWithParam<std::tuple<const Library*, Fault>> {};

// Each fault ends the update with success 0 and says why; pulled out, the adapter is gone for the
// presence check too.
TEST_P(Faults, EndTheUpdateWithTheirReason) {
    const auto& [library, fault] = GetParam();
    LibraryFolder folder(*library);
    folder.work.write_flash(flash_before());
    write_file("fw.bin", fault.image);
    auto dev = open_programmer();
    dev->busy_limit_ms = 200;
    flash_connect(*dev);
    ASSERT_EQ(dev->flash_connected.load(), 1);
    folder.work.write_conf(fault.conf);
    dev->fw_path.set("fw.bin");
    dev->vtx_id = 0x2A;
    flash_update(*dev);
    EXPECT_EQ(dev->success.load(), 0);
    EXPECT_NE(dev->failure_reason.get().find(fault.reason), std::string::npos) << dev->failure_reason.get();
    if (fault.conf.starts_with("protect")) {
        EXPECT_TRUE(folder.work.flash() == flash_before()) << "a protected flash changed";
    }
    dev->dev_connect();
    EXPECT_EQ(dev->dev_connected.load(), fault.conf.starts_with("unplug") ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(Libraries, Faults,
                         ::testing::Combine(::testing::Values(&kSim, &kCh341Usb, &kCh347Usb), ::testing::ValuesIn(kFaults)),
                         [](const auto& row) {
                             return library_name(*std::get<0>(row.param)) + "_" + std::get<1>(row.param).name;
                         });

// A flash that answers another id is not taken for the VTX's.
TEST_P(Program, RefusesAFlashWithAnotherId) {
    LibraryFolder folder(*GetParam());
    folder.work.write_conf("jedec=C84014\n");
    auto dev = open_programmer();
    flash_connect(*dev);
    EXPECT_EQ(dev->flash_connected.load(), 0);
    EXPECT_EQ(dev->jedec_id.load(), 0xC84014);
}

}  // namespace
