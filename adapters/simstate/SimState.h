// What every software adapter of this project keeps in its state folder: the flash on the clip
// (sim-flash.bin, written through) and the plug and faults that sim.conf sets up (read again when
// it changes). The simulated adapter library and the USB chip models behind the libusb
// libraries' test builds stand on it, so a key of sim.conf means the same to all of them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "FlashFile.h"
#include "SimConf.h"
#include "SpiFlash.h"

namespace simstate {

// CH341SIM_DIR when set, else the folder that holds the library this code is linked into, made
// absolute against the working folder of the moment; created when missing.
std::filesystem::path state_folder();

// Bytes as sim-trace.log writes them: two upper-case hex digits each, nothing between.
std::string hex(std::span<const uint8_t> bytes);

// One adapter of a state folder: index 0 unless sim.conf's adapters=N makes more.
class SimState {
public:
    SimState(const std::filesystem::path& folder, unsigned index);

    // What a power cut does to the status registers that adapter `index` of `folder` keeps in
    // its sim-status: for an adapter that is pulled out while no process of this library has
    // loaded it (the clip's supply goes with it all the same).
    static void record_power_cut(const std::filesystem::path& folder, unsigned index);

    // Takes a changed sim.conf into account; the first step of every call.
    void refresh();
    // Writes what programs and erases have finished into sim-flash.bin; the last step.
    void write_through();

    const SimConf& conf() const { return conf_; }
    // A file of this adapter in the state folder: index 0 keeps the plain name ("sim-flash.bin"),
    // index k the name with "-k" before the extension ("sim-flash-2.bin").
    std::filesystem::path file(std::string_view stem, std::string_view extension = "") const;
    flashmodel::SpiFlash& flash() { return flash_; }
    const flashmodel::SpiFlash& flash() const { return flash_; }

    // The adapter is plugged in: adapter=1, and unplug_after has not run out.
    bool present() const { return conf_.adapter && !counted_out_; }
    // The clip's flash has power: it hangs on the adapter's supply.
    bool powered() const { return present() && conf_.flash; }
    // Changes each time the adapter is pulled out: a handle opened before is dead.
    int plug_count() const { return plug_count_; }

    // Appends line() to this adapter's sim-trace.log while trace=1; the text is built only then.
    template <typename Line>
    void trace(Line line) const {
        if (conf_.trace) std::ofstream(file("sim-trace", ".log"), std::ios::app) << line() << '\n';
    }

    // One byte exchanged with the selected flash over the clip, the bus clocked at `spi_clock_hz`.
    // Above clip_mhz the clip's wires carry the edges too slowly: bits go wrong on the way to the
    // flash and on the way back, at random, differently on every pass.
    uint8_t exchange(uint8_t mosi, double spi_clock_hz);
    // The clip alone: `byte` as it arrives across the clip's wires at `spi_clock_hz`, either way,
    // for a model that clocks the flash itself.
    uint8_t through_clip(uint8_t byte, double spi_clock_hz);
    // One more StreamSPI4 call that went through; whether loose= has the clip loose for it.
    bool count_call_loose();

    // One more unit of unplug_after (a call, a packet: the adapter's to say); the Nth one still
    // happens, then the adapter counts as pulled out until sim.conf changes.
    void count_unplug_unit();

private:
    void apply(const SimConf& conf);
    // The status registers are non-volatile like the array: kept in sim-status beside
    // sim-flash.bin, so that what one process wrote there another finds. protect= and status2=
    // set them when either key's value changes (a protected flash put on the clip), and status
    // writes change them afterwards. A volatile write is not kept: loaded anew, the flash has
    // what its non-volatile bits hold, as after a power cycle.
    void apply_status(const SimConf& conf);
    void write_status_file() const;
    void after_change(bool was_present, bool was_powered);
    // `byte` as a clip too slow for the clock passes it on.
    uint8_t over_slow_clip(uint8_t byte);

    std::filesystem::path folder_;
    unsigned index_;
    ConfWatcher watcher_;
    SimConf conf_;
    flashmodel::SpiFlash flash_;
    FlashFile file_;
    std::optional<uint64_t> units_left_;
    uint64_t calls_ = 0;  // StreamSPI4 calls since sim.conf was last read
    bool counted_out_ = false;
    int plug_count_ = 0;
    uint32_t clip_noise_ = 0x9E3779B9;  // the state of the clip's errors, never 0
    flashmodel::StatusRegisters stored_status_;
    // The protect= and status2= values the stored registers were last set from.
    std::optional<uint8_t> protect_from_;
    std::optional<uint8_t> status2_from_;
};

}  // namespace simstate
