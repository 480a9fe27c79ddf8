/*
 * Reads the simulated adapter's trace back as hex frames, builds the images and flash contents
 * that tests compare against, and runs the programmer worker on a thread. A Rig writes
 * configuration, flash and image before it opens the adapter, then clears the trace, so frames()
 * starts at what the test itself causes. Rig and layout_after() both start from flash_before(), so
 * the two must keep sharing it.
 */
#include "test_update_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <numeric>

#include "AdapterLibrary.h"
#include "flash.h"

namespace {

// The value runs from behind `key` to the next space. For the last field find() gives npos, and
// substr cuts the huge count down to the rest of the line. A missing key gives an empty string.
std::string field(const std::string& line, const std::string& key) {
    const auto start = line.find(key);
    if (start == std::string::npos) return {};
    const auto from = start + key.size();
    return line.substr(from, line.find(' ', from) - from);
}

}  // namespace

std::vector<Frame> frames(const SimWorkdir& work) {
    std::vector<Frame> result;
    for (const auto& line : work.trace()) {
        // A batch's transactions come each on a line of its own, "batch=k/N cs=...".
        const bool batched = line.rfind("batch=", 0) == 0 && line.find(" cs=") != std::string::npos;
        if (line.rfind("cs=", 0) == 0 || batched)
            result.push_back({field(line, "tx="), field(line, "rx="), line.find(" failed=") != std::string::npos, batched});
    }
    return result;
}

std::string hex(std::span<const uint8_t> bytes) {
    std::string text;
    char digits[3];
    for (const uint8_t b : bytes) {
        std::snprintf(digits, sizeof digits, "%02X", b);
        text += digits;
    }
    return text;
}

std::string hex(std::span<const int> bytes) {
    std::vector<uint8_t> narrowed;
    for (const int b : bytes) narrowed.push_back(static_cast<uint8_t>(b));
    return hex(narrowed);
}

std::string ff(size_t count) { return std::string(2 * count, 'F'); }

int count_frames(const std::vector<Frame>& sent, const std::string& prefix, size_t length) {
    int n = 0;
    // Adds 0 or 1 per frame; tx holds two hex digits a byte, so 260 bytes are 520 characters.
    for (const auto& f : sent) n += f.tx.rfind(prefix, 0) == 0 && f.tx.size() == 2 * length;
    return n;
}

std::vector<uint8_t> patterned(size_t size) {
    std::vector<uint8_t> bytes(size);
    // Gives 5, 18, 31 and so on; 13 is odd, so all 256 values occur before the pattern repeats at
    // byte 256.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 13 + 5);
    return bytes;
}

int sum16(const std::vector<uint8_t>& bytes) { return std::accumulate(bytes.begin(), bytes.end(), 0) % 65536; }

std::vector<uint8_t> flash_before() { return std::vector<uint8_t>(1 << 20, 0x3C); }

std::vector<uint8_t> layout_after(const std::vector<uint8_t>& image, uint8_t target_id) {
    auto flash = flash_before();
    // The erased 64 KiB block plus the 4 KiB sector behind it, filled first so that the image and
    // the id land on top.
    std::fill(flash.begin(), flash.begin() + 0x011000, 0xFF);
    std::copy(image.begin(), image.end(), flash.begin());
    flash[0x010000] = target_id;
    return flash;
}

Rig::Rig(const std::vector<uint8_t>& image, int vtx_id, const std::string& conf) {
    work.write_conf("trace=1\n" + conf);
    work.write_flash(flash_before());
    write_file("fw.bin", image);
    dev = open_programmer();
    dev->fw_path.set("fw.bin");
    dev->vtx_id = vtx_id;
    work.clear_trace();
}

void as_makers_library(ch341_class& dev) {
    // Changes a copy, so another holder of the old library keeps its batch function.
    auto library = std::make_shared<AdapterLibrary>(*dev.dll);
    library->stream_batch = nullptr;
    dev.dll = std::move(library);
}

std::unique_ptr<ch341_class> open_programmer(const AdapterChoice& choice) {
    auto dev = std::make_unique<ch341_class>(choice);
    // The update's own frames, in the order the procedure sends them; the backup read before them
    // has tests of its own (test_backup.cpp).
    dev->backup_before_update = false;
    dev->dev_connect();
    EXPECT_EQ(dev->dev_connected.load(), 1) << "the simulated adapter did not open";
    return dev;
}

void expect_look_then_erase(const std::vector<Frame>& sent) {
    ASSERT_GE(sent.size(), kLookBeforeErase.size() + 2);
    for (size_t i = 0; i < kLookBeforeErase.size(); ++i) EXPECT_EQ(sent[i].tx, kLookBeforeErase[i]) << "frame " << i;
    // Behind the three look frames comes the write enable at index 3, then the erase at index 4.
    EXPECT_EQ(sent[kLookBeforeErase.size() + 1].tx, "D8000000");
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last look, for a condition that came true during the final sleep.
    return condition();
}

// ended_ is declared before thread_, so it is initialised before the thread can set it.
Worker::Worker()
    : thread_([this] {
          ch341ThreadProc();
          ended_ = true;
      }) {}

Worker::~Worker() {
    // The record `ch341` must still exist here if the worker is running, so reset it only after
    // the Worker is gone.
    if (!ended_) ch341->command.store(kCommandExit);
    thread_.join();
}

bool Worker::ended_within(std::chrono::milliseconds limit) {
    return eventually([this] { return ended_.load(); }, limit);
}
