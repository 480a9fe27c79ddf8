// The four functions of a CH341 adapter library, as the programmer calls them.
// Every adapter library of this project (simulated, libusb) exports exactly these,
// extern "C" and under their plain names, so any of them can stand at ./dll/CH341DLL.DLL.
#pragma once

#include <cstdint>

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
}

// libch347usb.so answers CH341GetVerIC with this while its CH347 is there: more than a byte, which
// no CH341 answers, and in hex it reads as the chip's name.
constexpr uint32_t kChipVersionCh347 = 0x347;

using CH341OpenDevice_t = intptr_t(CH341_CALL*)(uint32_t);
using CH341GetVerIC_t = uint32_t(CH341_CALL*)(uint32_t);
using CH341SetStream_t = int32_t(CH341_CALL*)(uint32_t, uint32_t);
using CH341StreamSPI4_t = int32_t(CH341_CALL*)(uint32_t, uint32_t, uint32_t, void*);
