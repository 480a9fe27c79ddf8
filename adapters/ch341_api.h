// The four functions of a CH341 adapter library, as the programmer calls them.
// Every adapter library of this project (simulated, libusb, serial) exports these, extern "C" and
// under their plain names, so any of them can stand at ./dll/CH341DLL.DLL; and three of our own
// (NimbrelDescribeDevice, NimbrelStreamBatch, NimbrelConfigure), which the maker's library lacks:
// the program looks each of them up and does without it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>

#if defined(_WIN32) && !defined(_WIN64)
#define CH341_CALL __stdcall
#else
#define CH341_CALL
#endif

#if defined(_WIN32)
#define CH341_EXPORT __declspec(dllexport)
#else
#define CH341_EXPORT __attribute__((visibility("default")))
#endif

extern "C" {

// A positive handle when adapter `index` is there and now open, else -1.
CH341_EXPORT intptr_t CH341_CALL CH341OpenDevice(uint32_t index);

// The chip's version while the opened adapter answers; 0 once it is gone.
CH341_EXPORT uint32_t CH341_CALL CH341GetVerIC(uint32_t index);

// Stream mode: bit 7 most significant bit first, bit 2 dual I/O, bits 0-1 I2C speed. 1 or 0.
CH341_EXPORT int32_t CH341_CALL CH341SetStream(uint32_t index, uint32_t mode);

// One SPI transaction of `length` bytes, full duplex, received bytes replace `buffer`.
// Chip select: bit 7 set drives pin D0/D1/D2 (bits 0-1) low for the whole call. 1 or 0.
CH341_EXPORT int32_t CH341_CALL CH341StreamSPI4(uint32_t index, uint32_t chip_select, uint32_t length,
                                                void* buffer);

// Describes adapter `index` without opening it or sending it anything, so that a program can tell
// which adapter an index names (and whether another program holds it) before it disturbs one.
// The text is "key=value" lines, each ended by a line feed:
//   kind=CH341A, CH347T, CH347F or simulated
//   port=the USB port path, bus-port.port... ("1-1.4"), for an adapter on USB
//   state=the state folder, for a simulated adapter or a test build's chip model (which says
//         its port as well)
//   spi_clock_hz=the SPI clock the adapter runs at now, in Hz, where the library knows it
//   name=the programmer's own name for itself, where it has one (a serprog board's)
// While an index is open it describes the adapter that was opened. Returns the text's length
// without the terminating zero, which it writes into `buffer` when `size` is larger than that
// (else nothing is written: call again with more room); 0 when there is no adapter at `index`.
CH341_EXPORT int32_t CH341_CALL NimbrelDescribeDevice(uint32_t index, char* buffer, uint32_t size);

// Several SPI transactions in one exchange with the adapter: on USB each call costs at least a
// frame, and a page program is a write enable, the program and a status read. `count` transactions
// lie back to back in `buffer`, transaction k being lengths[k] bytes long (none of them 0); each
// is clocked out with the chip select of `chip_select` (as CH341StreamSPI4's) held for its own
// bytes and released after them, in order, and its received bytes replace it in place. 1 when
// every transaction went through; 0 as a failed CH341StreamSPI4 (the buffer's content is then
// unknown, and the adapter may count as lost).
CH341_EXPORT int32_t CH341_CALL NimbrelStreamBatch(uint32_t index, uint32_t chip_select, uint32_t count,
                                                   const uint32_t* lengths, void* buffer);

// Sets how the library drives its adapters, as "key=value" lines each ended by a line feed:
//   spi_clock_hz=N  adapter `index`: the fastest SPI clock it offers at or below N Hz (its slowest
//                   when it offers none that low), now when it is open and at every later open;
//                   NimbrelDescribeDevice says which it took
//   port=PATH       a serial programmer on this port alone, as index 0 (the whole library)
//   baud=N          the serial port's baud rate (the whole library)
// 1 when every line was taken; 0 when a key is unknown to this library or its value cannot be
// used, and then none of the lines is applied.
CH341_EXPORT int32_t CH341_CALL NimbrelConfigure(uint32_t index, const char* settings);
}

// The maker's library numbers its adapters 0 to 15; ours number as many, and no more.
constexpr uint32_t kMostAdapters = 16;

// The bits of CH341SetStream's mode and of the chip select that CH341StreamSPI4 and
// NimbrelStreamBatch take, as the comments above describe them.
constexpr uint32_t kModeMsbFirst = 0x80;
constexpr uint32_t kModeDualIo = 0x04;
constexpr uint32_t kChipSelectDriven = 0x80;
constexpr uint32_t kChipSelectPins = 0x03;

// libch347usb.so answers CH341GetVerIC with this while its CH347 is there: more than a byte, which
// no CH341 answers, and in hex it reads as the chip's name.
constexpr uint32_t kChipVersionCh347 = 0x347;

using CH341OpenDevice_t = intptr_t(CH341_CALL*)(uint32_t);
using CH341GetVerIC_t = uint32_t(CH341_CALL*)(uint32_t);
using CH341SetStream_t = int32_t(CH341_CALL*)(uint32_t, uint32_t);
using CH341StreamSPI4_t = int32_t(CH341_CALL*)(uint32_t, uint32_t, uint32_t, void*);
using NimbrelDescribeDevice_t = int32_t(CH341_CALL*)(uint32_t, char*, uint32_t);
using NimbrelStreamBatch_t = int32_t(CH341_CALL*)(uint32_t, uint32_t, uint32_t, const uint32_t*, void*);
using NimbrelConfigure_t = int32_t(CH341_CALL*)(uint32_t, const char*);

// Whether NimbrelStreamBatch's `count` and `lengths` can be taken: lengths there for a count
// above 0, none of them 0.
inline bool valid_batch_lengths(uint32_t count, const uint32_t* lengths) {
    return count == 0 || (lengths != nullptr && std::find(lengths, lengths + count, 0u) == lengths + count);
}

// How our libraries answer NimbrelDescribeDevice with `text`.
inline int32_t put_description(std::string_view text, char* buffer, uint32_t size) {
    if (buffer != nullptr && size > text.size()) *std::copy(text.begin(), text.end(), buffer) = '\0';
    return static_cast<int32_t>(text.size());
}
