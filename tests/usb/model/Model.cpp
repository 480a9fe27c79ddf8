/*
 * Ties the chip model to the simulated flash and keeps the counters that tests read. refresh() has
 * to come before the pin and byte calls, because it builds the state they work on and notices a
 * new plug-in. Then drive_chip_select() opens a frame, exchange() clocks its bytes, and
 * count_spi() accounts for each SPI command and may find the adapter gone.
 */
#include "Model.h"

namespace usbmodel {

namespace {

constexpr uint8_t kReadStatus1 = 0x05;
constexpr uint8_t kStatusBusy = 0x01;
// MISO is pulled up: with nothing driving it every byte reads all ones.
constexpr uint8_t kFloating = 0xFF;

}  // namespace

Model& Model::instance() {
    static Model model;
    return model;
}

Model::Model() : chip_(make_chip(*this)) {}

void Model::refresh() {
    const std::filesystem::path folder = simstate::state_folder();
    if (!state_ || folder != folder_) {
        state_.reset();
        state_.emplace(folder);
        folder_ = folder;
        // A folder change counts as an unplug, so an adapter present there gets a new device
        // number even if its plug count happens to match.
        was_present_ = false;
        busy_seconds_at_clear_ = state_->flash().busy_seconds();
    } else {
        state_->refresh();
    }
    const bool present_now = present();
    if (present_now && (!was_present_ || state_->plug_count() != plug_count_)) {
        ++device_;
        plug_count_ = state_->plug_count();
        selected_ = false;
        chip_->power_on();
    }
    was_present_ = present_now;
}

void Model::drive_chip_select(bool selected) {
    if (selected == selected_) return;
    selected_ = selected;
    record(selected ? Event::Kind::select : Event::Kind::deselect, 0);
    // The edge is already on record here, so a clip without power still logs select and deselect
    // but adds no transaction.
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
    const uint8_t miso = state_->flash().exchange(mosi);
    if (position_ == 0) status_read_ = mosi == kReadStatus1;
    // Only the first answer byte of a frame counts: 05 00 00 answered FF 03 03 adds one.
    if (position_ == 1 && status_read_ && (miso & kStatusBusy) != 0) ++stats_.busy_status_reads;
    ++position_;
    return miso;
}

bool Model::count_spi(size_t bytes) {
    stats_.spi_bytes += static_cast<long>(bytes);
    state_->count_unplug_unit();
    if (present()) return true;
    selected_ = false;
    return false;
}

Stats Model::stats_now() const {
    Stats now = stats_;
    if (state_) now.flash_busy_seconds = state_->flash().busy_seconds() - busy_seconds_at_clear_;
    return now;
}

void Model::clear_records() {
    events_.clear();
    stats_ = {};
    // The flash's total keeps running, so clearing moves the baseline: 4.0 s now less 2.5 s at the
    // clear reports 1.5 s.
    if (state_) busy_seconds_at_clear_ = state_->flash().busy_seconds();
}

}  // namespace usbmodel
