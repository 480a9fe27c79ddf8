// Helpers shared by the programmer tests: the simulated adapter's trace read back as frames,
// hex text of bytes, an opened programmer record, and the programmer worker on its own thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "HexBytes.h"
#include "SimWorkdir.h"
#include "ch341_wrapper.h"

// One StreamSPI4 call of the trace: the bytes sent and received, as upper-case hex; a call
// that failed received nothing.
struct Frame {
    std::string tx;
    std::string rx;
    bool failed = false;
    bool batched = false;  // one transaction of a NimbrelStreamBatch exchange
};

// The SPI frames of sim-trace.log, oldest first, a batch's transactions each as a frame; stream
// mode lines are left out.
std::vector<Frame> frames(const SimWorkdir& work);

std::string hex(std::span<const uint8_t> bytes);
// `count` bytes of 0xFF as hex: the fill of a page.
std::string ff(size_t count);
std::string hex(std::span<const int> bytes);

// A programmer record bound to ./dll/CH341DLL.DLL of the working folder as `choice` sets it up,
// with the adapter opened; its updates make no backup.
std::unique_ptr<ch341_class> open_programmer(const AdapterChoice& choice = {});
// The record's library as the maker's is: the four functions and none of ours that change how
// bytes move (no NimbrelStreamBatch), so every command goes as a transfer of its own.
void as_makers_library(ch341_class& dev);

// The last look before an update's or a restore's first erase: the flash's id (a clip come loose
// reads FF everywhere, and two reads of it agree), then both status registers.
inline const std::vector<std::string> kLookBeforeErase = {"9F9F9F9F9F9F", "0500", "3500"};
// `sent` begins with that look, then the write enable and the 64 KiB block erase.
void expect_look_then_erase(const std::vector<Frame>& sent);

// Frames whose bytes start with `prefix` (hex) and are `length` bytes long.
int count_frames(const std::vector<Frame>& sent, const std::string& prefix, size_t length);

// Image bytes that differ from their neighbours and hold both odd and even values.
std::vector<uint8_t> patterned(size_t size);
int sum16(const std::vector<uint8_t>& bytes);

// The flash every update test starts from: no byte erased, so an erase shows wherever it reached.
std::vector<uint8_t> flash_before();
// The layout an update leaves on flash_before(): the image and its fill in the erased first
// block, the target id alone in the erased sector at 0x010000, everything else as it was.
std::vector<uint8_t> layout_after(const std::vector<uint8_t>& image, uint8_t target_id);

// A working folder with the simulated adapter (tracing, plus `conf`), its flash as
// flash_before(), `image` as ./fw.bin, and an opened programmer record pointing at it.
struct Rig {
    explicit Rig(const std::vector<uint8_t>& image, int vtx_id = 0x2A, const std::string& conf = "");
    SimWorkdir work;
    std::unique_ptr<ch341_class> dev;
};


// Polls `condition` every few milliseconds until it holds or `limit` has passed; its last value.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(5));

// Runs the programmer worker on the global record `ch341`, as start-up does. Leaving the scope
// asks a worker that is still running to exit, then joins it.
class Worker {
public:
    Worker();
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    bool ended_within(std::chrono::milliseconds limit);

private:
    std::atomic<bool> ended_{false};
    std::thread thread_;
};
