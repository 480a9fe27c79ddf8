// Updates that must end with success 0: images refused before any flash command, flash faults
// that the sums alone would miss, a flash that hangs; and an exit request during an update.
#include <gtest/gtest.h>

#include <chrono>

#include "Log.h"
#include "SimWorkdir.h"
#include "ch341_wrapper.h"
#include "flash.h"
#include "update.h"
#include "test_update_support.h"

using namespace std::chrono_literals;

TEST(UpdateRefuses, WhatCannotBeWrittenWholeSendsNothing) {
    struct Row {
        const char* name;
        std::string fw_path;  // relative to the working folder, which holds fw.bin of 300 bytes
        int vtx_id = 0x2A;
        std::string sha256;  // the digest the image must have; "" unchecked
        const char* reason;
    };
    const Row rows[] = {
        {"no file there", "missing.bin", 0x2A, "", "image 'missing.bin' cannot be read: "},
        {"no path at all", "", 0x2A, "", "image '' cannot be read: "},
        {"a folder", "dll", 0x2A, "", "image 'dll' cannot be read"},
        {"one byte over the image area", "big.bin", 0x2A, "", "image 'big.bin' has 65537 bytes, more than the 65536 of the image area"},
        // Writing it would only erase the firmware there is.
        {"an empty image", "empty.bin", 0x2A, "", "image 'empty.bin' is empty"},
        {"a target id past one byte", "fw.bin", 0x150, "", "target id 0x150 is more than one byte"},
        {"an unknown target id", "fw.bin", -1, "", "the target id is unknown"},
        {"an image that changed after it was chosen", "fw.bin", 0x2A, std::string(64, '0'),
         "not 0000000000000000000000000000000000000000000000000000000000000000: it changed after it was chosen"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Rig rig(patterned(300), row.vtx_id);
        write_file("big.bin", patterned(65537));
        write_file("empty.bin", {});
        rig.dev->success = 1;
        rig.dev->fw_path.set(row.fw_path);
        rig.dev->fw_sha256.set(row.sha256);
        flash_update(*rig.dev);
        EXPECT_EQ(rig.dev->success.load(), 0);
        EXPECT_TRUE(frames(rig.work).empty()) << "a flash command went out";
        EXPECT_EQ(rig.work.flash(), flash_before());
        EXPECT_NE(rig.dev->failure_reason.get().find(row.reason), std::string::npos) << rig.dev->failure_reason.get();
        EXPECT_NE(rig.work.log_text().find(row.reason), std::string::npos) << "the reason is not in the log";
    }
}

TEST(UpdateFaults, FlashFaultsEndWithSuccessZero) {
    struct Row {
        const char* name;
        std::string conf;
        std::vector<uint8_t> image;
        bool sums_agree;  // the fault is one that the two sums alone would have passed
    };
    const Row rows[] = {
        {"two image bytes read back swapped", "swap_read=10\n", patterned(300), true},
        {"an image bit that will not program", "weak_bit=100\n", std::vector<uint8_t>(300, 0x00), false},
        {"the target id's bit 0 will not program", "weak_bit=10000\n", patterned(300), true},
    };
    // Pages in batches, and a transfer a command as through the maker's library.
    for (const bool batches : {true, false}) {
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(row.name) + (batches ? ", in batches" : ", a transfer each"));
            Rig rig(row.image, 0x2A, row.conf);
            if (!batches) as_makers_library(*rig.dev);
            flash_update(*rig.dev);
            EXPECT_EQ(rig.dev->success.load(), 0);
            EXPECT_EQ(rig.dev->write_crc == rig.dev->read_crc, row.sums_agree);
            EXPECT_EQ(count_frames(frames(rig.work), "03", 260), 2) << "the read-back covers every page";
        }
    }
}

// What the log says of each fault: enough to tell a bad cell from a loose clip from a dead flash.
TEST(UpdateFaults, TheLogNamesTheStepTheAddressAndTheBytes) {
    const auto image = patterned(300);
    struct Row {
        const char* name;
        std::string conf;
        std::vector<uint8_t> image;
        std::vector<std::string> lines;
    };
    const Row rows[] = {
        {"reads swap two image bytes", "swap_read=10\n", image,
         {format_text("read-back differs at 0x000010: wrote %02X, read %02X; 2 bytes differ", image[0x10], image[0x11])}},
        {"an image bit that will not clear", "weak_bit=100\n", std::vector<uint8_t>(300, 0x00),
         {"read-back differs at 0x000100: wrote 00, read 01; 1 byte differs"}},
        {"the target id's bit 0 will not clear", "weak_bit=10000\n", image,
         {"target id at 0x010000 reads 2B, wrote 2A"}},
        {"the flash stays busy", "stuck_busy=1\n", image,
         {"64 KiB block erase at 0x000000: the flash stayed busy for ", "status registers after the failed update: 03 00 (no block protected, still busy)"}},
        {"the adapter is pulled out", "unplug_after=15\n", image,
         {"adapter reported a failed transfer: opcode 02, 5 bytes", "update failed: target id 0x2A at 0x010000: ",
          "the status registers could not be read after the failed update"}},
    };
    for (const bool batches : {true, false}) {
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(row.name) + (batches ? ", in batches" : ", a transfer each"));
            Rig rig(row.image, 0x2A, row.conf);
            if (!batches) as_makers_library(*rig.dev);
            rig.dev->busy_limit_ms = 50;
            flash_update(*rig.dev);
            EXPECT_EQ(rig.dev->success.load(), 0);
            const std::string log = rig.work.log_text();
            for (const auto& line : row.lines) EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
            EXPECT_NE(rig.dev->failure_reason.get(), "") << "the window's tool tip would be empty";
            EXPECT_NE(log.find(rig.dev->failure_reason.get()), std::string::npos);
        }
    }
}

TEST(UpdateFaults, FlashStuckBusyStopsTheUpdateAtThatWait) {
    Rig rig(patterned(300), 0x2A, "stuck_busy=1\n");
    rig.dev->busy_limit_ms = 50;
    flash_update(*rig.dev);
    EXPECT_EQ(rig.dev->success.load(), 0);
    const auto sent = frames(rig.work);
    ASSERT_GE(sent.size(), 4u);
    expect_look_then_erase(sent);
    // The busy polls, then both registers once more for the log.
    for (size_t i = 5; i + 1 < sent.size(); ++i) EXPECT_EQ(sent[i].tx, "0500") << "frame " << i << " after the erase";
    EXPECT_EQ(sent.back().tx, "3500");
}

TEST(UpdateMailbox, ExitRequestDuringAnUpdateLetsItFinishAndEndsTheWorker) {
    SimWorkdir work;
    // Slow transfers keep the update running long enough to be interrupted in the middle.
    work.write_conf("usb_latency_us=100\n");
    work.write_flash(flash_before());
    const auto image = patterned(65536);
    write_file("fw.bin", image);
    // Built after SimWorkdir has changed the current folder, because the record loads its library
    // from ./dll. There is no dev_connect() here as in open_programmer(); opening the adapter is
    // left to the worker.
    ch341.emplace();
    ch341->fw_path.set("fw.bin");
    ch341->vtx_id = 0x2A;
    ch341->command.store(kCommandUpdate, std::memory_order_release);

    double percent_at_exit_request = 0;
    {
        Worker worker;
        // The progress value stays 0 through the erases and the target id and becomes 1 with the
        // first image page, so this wait ends once pages are being written.
        const bool writing = eventually([] { return ch341->percent.load() >= 1; }, 10s);
        ch341->command.store(kCommandExit, std::memory_order_release);
        // Read after the exit command is stored, not before: a value still below 100.5, the last
        // one of a 256-page update, shows that the request arrived while the update was running.
        percent_at_exit_request = ch341->percent.load();
        EXPECT_TRUE(writing) << "the update never reached its write phase";
        EXPECT_TRUE(worker.ended_within(30s));
    }

    EXPECT_LT(percent_at_exit_request, 100.5) << "the update had ended before the exit request";
    // The finished update must not overwrite the exit request that arrived in the meantime, or the
    // worker would miss it.
    EXPECT_EQ(ch341->command.load(), kCommandExit);
    EXPECT_EQ(ch341->success.load(), 1);
    EXPECT_EQ(work.flash(), layout_after(image, 0x2A));
    // The record may go only now: the worker uses it until its thread is joined at the end of the
    // scope above.
    ch341.reset();
}

// The adapter pulled out in the middle of an exchange of pages: the whole exchange fails, the
// update ends failed with the flash touched, and the adapter is gone for the presence check.
TEST(UpdateFaults, AnAdapterPulledOutAmongThePagesOfAnExchange) {
    // 18 transactions before the pages (the look, both erases, the target id), then five a page:
    // the 27th is in the second exchange's page.
    Rig rig(patterned(2048), 0x2A, "trace=1\nunplug_after=27\n");
    flash_update(*rig.dev);
    EXPECT_EQ(rig.dev->success.load(), 0);
    EXPECT_EQ(rig.dev->outcome.load(), FlashOutcome::touched);
    EXPECT_EQ(rig.dev->failure_reason.get().rfind("pages 0 to 7 from 0x000000: the adapter reported a failed transfer", 0), 0u)
        << rig.dev->failure_reason.get();
    EXPECT_EQ(count_frames(frames(rig.work), "03", 260), 0) << "a read-back after the adapter was gone";
    rig.dev->dev_connect();
    EXPECT_EQ(rig.dev->dev_connected.load(), 0);
}
