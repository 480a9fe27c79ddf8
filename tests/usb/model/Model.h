// The USB chip models' state in this process: one model in each slot of the state folder of the
// moment (sim.conf's adapters=N, as for the simulated adapter), each with the clip and plug of its
// slot (simstate), the chip on it, its place on the bus and the record of what happened. Every
// member of every model is used under lock().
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

// Which chip a model is when sim.conf names none: the one of the library it stands behind.
simstate::UsbChip own_chip();

class Model {
public:
    explicit Model(unsigned slot) : slot_(slot) {}

    static std::mutex& lock();
    // The model in slot k, made at its first use and kept for the run.
    static Model& slot(unsigned k);
    // How many slots the state folder of the moment has.
    static unsigned slots();

    // The first step of every entry: follows CH341SIM_DIR to another folder (other adapters),
    // takes a changed sim.conf into account and powers the chip on when it was plugged in again
    // (or became another chip).
    void refresh();
    // What a look at the bus takes: sim.conf alone while the model has not been used, so that its
    // flash is first read by the process that opens it (and holds its lock), as it stands then.
    void look();
    // The last step: what the flash finished goes into sim-flash.bin.
    void write_through() { state_->write_through(); }

    const simstate::SimConf& conf() const { return state_ ? state_->conf() : looked_; }
    Chip& chip() { return *chip_; }
    // Where the adapter sits: usb_port, by default bus 1, port k+1.
    simstate::UsbPort port() const;
    // The state folder it follows, the adapter it stands for.
    const std::filesystem::path& folder() const { return folder_; }
    // Which plugged-in device this is; a device opened under another one is dead.
    int device() const { return device_; }
    bool present() const { return state_ ? state_->present() : simstate::plugged_in(looked_); }
    bool alive(int device) const { return present() && device == device_; }

    // The flash as the chip's pins reach it. A change of its chip select line selects or
    // deselects it and goes on record; a byte clocked while it is not selected, or while the clip
    // has no power, reads 0xFF. Bytes cross the clip at the chip's SPI clock, which the chip sets.
    void drive_chip_select(bool selected);
    uint8_t exchange(uint8_t mosi);
    void set_spi_clock(double hz) { spi_clock_hz_ = hz; }
    // One SPI command carried out: counted for the record and for unplug_after. False when it
    // was the last one unplug_after allows, and the adapter is now gone.
    bool count_spi(size_t bytes);

    void record(Event::Kind kind, int value) { events_.push_back({kind, value}); }
    Stats& stats() { return stats_; }
    std::vector<Event> events() const { return events_; }
    Stats stats_now() const;
    void clear_records();

private:
    // Follows CH341SIM_DIR: another folder drops the state of the one before.
    void follow_folder();
    void take_chip();

    unsigned slot_;
    std::optional<simstate::SimState> state_;
    std::optional<simstate::ConfWatcher> watcher_;  // for look() before state_ is made
    simstate::SimConf looked_;
    std::filesystem::path folder_;
    std::unique_ptr<Chip> chip_;
    simstate::UsbChip chip_kind_ = simstate::UsbChip::own;
    int device_ = 0;
    int plug_count_ = 0;
    bool was_present_ = false;

    // The frame in progress, for the status reads the record counts.
    bool selected_ = false;
    size_t position_ = 0;
    bool status_read_ = false;
    double spi_clock_hz_ = 0;

    std::vector<Event> events_;
    Stats stats_;
    double busy_seconds_at_clear_ = 0;
};

}  // namespace usbmodel
