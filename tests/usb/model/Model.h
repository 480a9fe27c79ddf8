// The USB chip model's state in this process: the clip and plug of the state folder of the
// moment (simstate, shared with the simulated adapter), the chip on it, and the record of what
// happened. Every member is used under `lock`.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "Chip.h"
#include "SimState.h"
#include "UsbModel.h"

namespace usbmodel {

class Model {
public:
    static Model& instance();

    std::mutex lock;

    // The first step of every entry: follows CH341SIM_DIR to another folder (another adapter),
    // takes a changed sim.conf into account and powers the chip on when it was plugged in again.
    void refresh();
    // The last step: what the flash finished goes into sim-flash.bin.
    void write_through() { state_->write_through(); }

    const simstate::SimConf& conf() const { return state_->conf(); }
    Chip& chip() { return *chip_; }
    // Which plugged-in device this is; a device opened under another one is dead.
    int device() const { return device_; }
    bool present() const { return state_->present(); }
    bool alive(int device) const { return present() && device == device_; }

    // The flash as the chip's pins reach it. A change of its chip select line selects or
    // deselects it and goes on record; a byte clocked while it is not selected, or while the clip
    // has no power, reads 0xFF.
    void drive_chip_select(bool selected);
    uint8_t exchange(uint8_t mosi);
    // One SPI command carried out: counted for the record and for unplug_after. False when it
    // was the last one unplug_after allows, and the adapter is now gone.
    bool count_spi(size_t bytes);

    void record(Event::Kind kind, int value) { events_.push_back({kind, value}); }
    Stats& stats() { return stats_; }
    std::vector<Event> events() const { return events_; }
    Stats stats_now() const;
    void clear_records();

private:
    Model();

    std::optional<simstate::SimState> state_;
    std::filesystem::path folder_;
    std::unique_ptr<Chip> chip_;
    int device_ = 0;
    int plug_count_ = 0;
    bool was_present_ = false;

    // The frame in progress, for the status reads the record counts.
    bool selected_ = false;
    size_t position_ = 0;
    bool status_read_ = false;

    std::vector<Event> events_;
    Stats stats_;
    double busy_seconds_at_clear_ = 0;
};

}  // namespace usbmodel
