// The program's own path over the USB library: the real binding from ./dll/CH341DLL.DLL, the
// programmer worker's presence checks, command 1 and a full 65536-byte update, ending with the
// same flash as the same run on the simulated adapter.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "SimWorkdir.h"
#include "UsbTestSupport.h"
#include "ch341_api.h"
#include "ch341_wrapper.h"
#include "test_update_support.h"

namespace {

namespace fs = std::filesystem;

constexpr uint8_t kStoredTargetId = 0x2A;
constexpr uint8_t kNewTargetId = 0x17;
constexpr size_t kTargetAddress = 0x010000;

std::vector<uint8_t> starting_flash() {
    auto content = patterned_flash();
    content[kTargetAddress] = kStoredTargetId;
    return content;
}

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
        const bool present = eventually([&] { return dev.dev_connected == 1 && dev.flash_connected == 1; },
                                        std::chrono::seconds(10));
        EXPECT_TRUE(present) << "adapter " << dev.dev_connected << " flash " << dev.flash_connected;
        if (present) {
            dev.command = kCommandReadTargetId;
            EXPECT_TRUE(eventually([&] { return dev.command == kCommandIdle; }, std::chrono::seconds(10)));
            result.target_id_read = dev.vtx_id;

            dev.fw_path.set("fw.bin");
            dev.vtx_id = kNewTargetId;
            dev.command = kCommandUpdate;
            EXPECT_TRUE(eventually([&] { return dev.command == kCommandIdle; }, std::chrono::seconds(60)));
            result.success = dev.success;
        }
    }
    ch341.reset();
    return result;
}

TEST(ProgramPath, TheProgramUpdatesThroughTheUsbLibraryAsOnTheSimulatedAdapter) {
    std::vector<uint8_t> on_sim;
    {
        SimWorkdir work;
        work.write_flash(starting_flash());
        const auto result = run_program();
        EXPECT_EQ(result.target_id_read, kStoredTargetId);
        EXPECT_EQ(result.success, 1);
        on_sim = work.flash();
    }

    SimWorkdir work(false);
    work.write_flash(starting_flash());
    // Drops a session on an earlier case's adapter.
    CH341GetVerIC(0);
    fs::create_directories("dll");
    // A link, not a copy: the loader finds the library this test already holds and binds the
    // same instance, so the test sees the chip the program drives.
    fs::create_symlink(FAKE_LIBRARY_PATH, "dll/CH341DLL.DLL");
    const auto result = run_program();
    EXPECT_EQ(result.target_id_read, kStoredTargetId);
    EXPECT_EQ(result.success, 1);
    EXPECT_EQ(usbmodel::stats().protocol_errors, 0);

    const auto on_usb = work.flash();
    ASSERT_EQ(on_usb.size(), on_sim.size());
    EXPECT_TRUE(on_usb == on_sim) << "the flash differs from the simulated adapter's";
    const auto expected_image = image();
    EXPECT_TRUE(std::equal(expected_image.begin(), expected_image.end(), on_usb.begin()));
    EXPECT_EQ(on_usb[kTargetAddress], kNewTargetId);
}

}  // namespace
