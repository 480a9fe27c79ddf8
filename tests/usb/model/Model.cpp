/*
 * Keeps each slot's simulated flash, plug and chip in step with sim.conf, and turns the chip's pin
 * activity into flash traffic, events and counters. look() gets by on the configuration alone
 * until refresh() has created the slot's state; from then on it hands over to refresh().
 * Selecting, exchanging bytes and counting SPI commands use that state unchecked, so refresh() has
 * to come first.
 */
#include "Model.h"

#include <map>

namespace usbmodel {

namespace {

constexpr uint8_t kReadStatus1 = 0x05;
constexpr uint8_t kStatusBusy = 0x01;
// MISO is pulled up: with nothing driving it every byte reads all ones.
constexpr uint8_t kFloating = 0xFF;

}  // namespace

namespace {

// What the slots' count is read from: sim.conf of the state folder of the moment.
struct SlotCount {
    std::filesystem::path folder;
    std::optional<simstate::ConfWatcher> watcher;
    unsigned count = 1;
};

}  // namespace

std::mutex& Model::lock() {
    static std::mutex mutex;
    return mutex;
}

Model& Model::slot(unsigned k) {
    // Never destroyed: an open device keeps its model.
    static std::map<unsigned, std::unique_ptr<Model>> models;
    auto& model = models[k];
    if (!model) model = std::make_unique<Model>(k);
    return *model;
}

unsigned Model::slots() {
    static SlotCount slots;
    const std::filesystem::path folder = simstate::state_folder();
    // A new folder needs a new watcher; between changes the last count read stays in force.
    if (!slots.watcher || folder != slots.folder) {
        slots.folder = folder;
        slots.watcher.emplace(folder / "sim.conf", 0);
    }
    if (const auto conf = slots.watcher->poll()) slots.count = conf->adapters;
    return slots.count;
}

void Model::follow_folder() {
    const std::filesystem::path folder = simstate::state_folder();
    if (folder == folder_ && watcher_) return;
    state_.reset();
    watcher_.emplace(folder / "sim.conf", slot_);
    folder_ = folder;
    // Makes the next refresh() that finds an adapter present treat it as newly plugged in, so
    // devices opened under the previous folder stop being alive.
    was_present_ = false;
}

// The chip that sim.conf names; a new one when that changes.
void Model::take_chip() {
    const simstate::UsbChip kind = conf().usb_chip == simstate::UsbChip::own ? own_chip() : conf().usb_chip;
    if (kind == chip_kind_) return;
    chip_ = kind == simstate::UsbChip::ch347 ? make_ch347_chip(*this) : make_ch341_chip(*this);
    chip_kind_ = kind;
    was_present_ = false;
}

void Model::look() {
    follow_folder();
    if (state_) {
        refresh();
        return;
    }
    if (const auto conf = watcher_->poll()) looked_ = *conf;
    // Pulled out, the adapter takes the clip's supply with it, loaded or not.
    if (!simstate::plugged_in(looked_)) simstate::SimState::record_power_cut(folder_, slot_);
    take_chip();
}

void Model::refresh() {
    follow_folder();
    if (!state_) {
        state_.emplace(folder_, slot_);
        busy_seconds_at_clear_ = state_->flash().busy_seconds();
    } else {
        state_->refresh();
    }
    // Comes before the presence test because a changed chip clears was_present_, which makes the
    // test below power the new chip on and raise device_.
    take_chip();
    const bool present_now = present();
    // The plug count catches an adapter pulled and replugged between two calls, when presence
    // alone looks unchanged.
    if (present_now && (!was_present_ || state_->plug_count() != plug_count_)) {
        ++device_;
        plug_count_ = state_->plug_count();
        selected_ = false;
        chip_->power_on();
    }
    was_present_ = present_now;
}

simstate::UsbPort Model::port() const {
    return conf().usb_port.value_or(simstate::UsbPort{1, {static_cast<int>(slot_) + 1}});
}

void Model::drive_chip_select(bool selected) {
    if (selected == selected_) return;
    selected_ = selected;
    record(selected ? Event::Kind::select : Event::Kind::deselect, 0);
    // The edge is already on record here, but without power the flash sees nothing and no
    // transaction is counted.
    if (!state_->powered()) return;
    if (!selected) {
        state_->flash().deselect();
        return;
    }
    state_->flash().select();
    position_ = 0;
    status_read_ = false;
    ++stats_.transactions;
}

uint8_t Model::exchange(uint8_t mosi) {
    if (!selected_ || !state_->powered()) return kFloating;
    const uint8_t miso = state_->exchange(mosi, spi_clock_hz_);
    if (position_ == 0) status_read_ = mosi == kReadStatus1;
    // Only the byte right after the opcode counts: a frame 05 00 00 that reads busy twice adds
    // one, not two.
    if (position_ == 1 && status_read_ && (miso & kStatusBusy) != 0) ++stats_.busy_status_reads;
    ++position_;
    return miso;
}

bool Model::count_spi(size_t bytes) {
    stats_.spi_bytes += static_cast<long>(bytes);
    state_->count_unplug_unit();
    if (present()) return true;
    // Cleared directly, so losing the adapter records no deselect event.
    selected_ = false;
    return false;
}

Stats Model::stats_now() const {
    Stats now = stats_;
    // The flash's busy time is a running total, so the value at the last clear is subtracted: 5 s
    // now against 3 s then gives 2 s.
    if (state_) now.flash_busy_seconds = state_->flash().busy_seconds() - busy_seconds_at_clear_;
    return now;
}

void Model::clear_records() {
    events_.clear();
    stats_ = {};
    if (state_) busy_seconds_at_clear_ = state_->flash().busy_seconds();
}

}  // namespace usbmodel
