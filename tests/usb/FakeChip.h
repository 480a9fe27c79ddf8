// The model chip's state, shared by its command decoder (FakeCh341.cpp) and its USB side
// (FakeUsb.cpp). Every member is guarded by `lock`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "FakeCh341.h"
#include "SpiFlash.h"

namespace fakech341 {

struct FakeCh341::Impl {
    mutable std::mutex lock;
    flashmodel::SpiFlash flash;
    bool plugged = true;
    bool access_denied = false;
    bool serial_mode = false;
    long unplug_countdown = -1;
    int generation = 0;  // each plug-in is a new device; handles of an older one are dead

    uint8_t levels = 0;
    uint8_t directions = 0;  // power-on: every pin an input
    bool flash_selected = false;
    std::deque<std::vector<uint8_t>> answers;  // one per SPI packet, oldest first

    std::vector<Event> events;
    Stats stats;

    bool alive(int device_generation) const { return plugged && device_generation == generation; }
    void power_on();
    // Pulled out: the clip loses its power with the adapter.
    void vanish();
    // Carries out one OUT transfer; false when the adapter vanished during it.
    bool run_out(const uint8_t* data, size_t length);

private:
    void packet(const uint8_t* p, size_t n);
    void pin_stream(const uint8_t* p, size_t n);
    void stream_config(const uint8_t* p, size_t n);
    void spi(const uint8_t* p, size_t n);
};

}  // namespace fakech341
