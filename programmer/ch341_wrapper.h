// The programmer record: binding of the adapter library, the transfer buffer, presence flags,
// the programmer mailbox and the update's results; and the programmer worker that owns them.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "SharedText.h"

// The four entry points of a bound adapter library; the library stays loaded for good.
struct AdapterLibrary;

class ch341_class {
public:
    static constexpr int kBufferSize = 65536 + 8;

    ch341_class();
    ~ch341_class();
    ch341_class(const ch341_class&) = delete;
    ch341_class& operator=(const ch341_class&) = delete;

    std::unique_ptr<AdapterLibrary> dll;  // empty when ./dll/CH341DLL.DLL could not be bound
    std::atomic<int> dev_connected{0};
    std::string dll_path;
    std::array<uint8_t, kBufferSize> iobuffer{};
    int ilength = 0;
    int iIndex = 0;
    std::atomic<int> flash_connected{0};
    std::atomic<int> command{0};  // programmer mailbox: 0 idle, 1 read target id, 2 update, 255 exit
    std::atomic<int> vtx_id{0};
    SharedText fw_path;
    int fw_full_size = 0;
    std::atomic<double> percent{0};
    int write_crc = 0;
    int read_crc = 0;
    std::atomic<int> success{0};

    // Each returns what the adapter library reported (1 or 0 for the stream calls);
    // with no library bound nothing is called and the result is 0.
    int open_device();
    int get_chip_version();
    int set_stream(int cs);  // cs 1: mode 0x80, anything else: 0x81
    int stream_spi4();

    // Adapter presence check, the first step of every worker tick.
    void dev_connect();

    // One SPI transaction of the first n bytes of iobuffer, replaced in place by the reply.
    // 1 when every adapter call of it reported success, else 0.
    int framed_transfer(int n);
};

// The single programmer record, created by main (or a test) before any worker starts.
extern std::optional<ch341_class> ch341;

// Mailbox codes.
inline constexpr int kCommandIdle = 0;
inline constexpr int kCommandReadTargetId = 1;
inline constexpr int kCommandUpdate = 2;
inline constexpr int kCommandExit = 255;

int flash_read_id(ch341_class& dev);
void flash_connect(ch341_class& dev);
void flash_read_vtx_id(ch341_class& dev);

// The programmer worker: ticks on the record `ch341` until it finds the exit request.
void ch341ThreadProc();
