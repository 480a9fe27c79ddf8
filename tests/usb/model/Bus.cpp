/*
 * Moves bulk transfers between a host and a model chip, on a clock that advances only by the times
 * passed in. A submitted transfer waits in out_ or in_, goes to moving_ once its last packet has
 * moved, and normally gets its final state in deliver(). Each OUT packet has its answer sized by
 * schedule() on arrival and filled by run() later, so IN transfers are matched to answers whose
 * bytes do not exist yet. Transfers are held by pointer and must stay alive until they leave
 * pending.
 */
#include "Bus.h"

#include <algorithm>
#include <limits>

namespace usbmodel {

namespace {

using State = ch341usb::BulkTransfer::State;

// Without timing a frame carries whatever is queued.
constexpr size_t kUnlimited = std::numeric_limits<size_t>::max();

}  // namespace

Bus::Bus(Chip& chip, Stats& stats, Speed speed, bool timed, Clock::time_point start)
    : chip_(chip), stats_(stats), speed_(speed), timed_(timed), next_boundary_(start + speed.frame), chip_free_(start) {
    // A zero frame and unlimited room let the same frame code serve both modes; packets keep their
    // size.
    if (!timed_) {
        speed_.frame = Clock::duration::zero();
        speed_.frame_bytes = kUnlimited;
    }
}

void Bus::submit(ModelTransfer& transfer, Clock::time_point now) {
    transfer.submitted = now;
    transfer.moved = 0;
    transfer.overflow = false;
    transfer.answers.clear();
    transfer.actual_length = 0;
    transfer.state = State::pending;
    (transfer.in ? in_ : out_).push_back(&transfer);
    // Counted after queueing, so this transfer is included if it is an IN one.
    stats_.max_in_flight = std::max(stats_.max_in_flight, in_flight());
}

int Bus::in_flight() const {
    return static_cast<int>(in_.size() + std::count_if(moving_.begin(), moving_.end(),
                                                       [](const ModelTransfer* t) { return t->in; }));
}

void Bus::cancel(ModelTransfer& transfer) {
    // The transfer is only set aside here, so that its state changes, and is counted, within
    // advance(). Packets it already handed to the chip are still carried out.
    for (auto* queue : {&out_, &in_}) {
        const auto found = std::find(queue->begin(), queue->end(), &transfer);
        if (found == queue->end()) continue;
        queue->erase(found);
        dropped_.push_back(&transfer);
    }
    const auto found = std::find(moving_.begin(), moving_.end(), &transfer);
    if (found == moving_.end()) return;
    moving_.erase(found);
    dropped_.push_back(&transfer);
}

int Bus::advance(Clock::time_point now) {
    if (!timed()) {
        run_frame(now);
    } else {
        while (next_boundary_ <= now) {
            if (out_.empty() && in_.empty()) {
                // Nothing to move: on to the first boundary after now.
                const auto behind = (now - next_boundary_) / speed_.frame;
                // With 125 us frames, a boundary at 1000 and now at 1300, behind is 2 and the next
                // boundary becomes 1375. Idle time is skipped in one step instead of frame by
                // frame.
                next_boundary_ += (behind + 1) * speed_.frame;
                break;
            }
            run_frame(next_boundary_);
            next_boundary_ += speed_.frame;
        }
    }
    // The chip works before delivery: an answer is ready no earlier than its packet's start, so
    // any IN transfer due by now finds its buffers filled.
    if (!run_chip(now)) return fail_all();
    return deliver(now);
}

bool Bus::eligible(const ModelTransfer& transfer, Clock::time_point boundary) const {
    // Strictly before: a transfer submitted exactly on a boundary waits for the next one.
    return !timed() || transfer.submitted < boundary;
}

void Bus::run_frame(Clock::time_point boundary) {
    // OUT goes first, so that an answer to a packet of this frame can still move in it. Without
    // timing, one pass thus carries both command and answer.
    move_out(boundary);
    move_in(boundary);
}

void Bus::move_out(Clock::time_point boundary) {
    size_t room = speed_.frame_bytes;
    while (!out_.empty() && eligible(*out_.front(), boundary)) {
        ModelTransfer& t = *out_.front();
        while (t.moved < t.length) {
            const size_t n = std::min(speed_.packet, t.length - t.moved);
            // Packets are not split: a transfer that runs out of room stays at the front, holding
            // back those behind it, and resumes from moved in the next frame.
            if (n > room) return;
            reach_chip(t.data + t.moved, n, boundary);
            t.moved += n;
            room -= n;
        }
        t.done_at = boundary;
        moving_.push_back(&t);
        out_.pop_front();
    }
}

void Bus::reach_chip(const uint8_t* bytes, size_t length, Clock::time_point boundary) {
    // A packet arriving while the chip is busy starts when the one before ends: two of 100 us
    // arriving together at 0 start at 0 and 100, and their answers are ready at 100 and 200.
    Packet packet{{bytes, bytes + length}, std::max(boundary, chip_free_), nullptr};
    const Cost cost = chip_.schedule(packet.bytes);
    chip_free_ = packet.start + (timed() ? cost.time : Clock::duration::zero());
    if (cost.answer_bytes > 0) {
        packet.answer = std::make_shared<std::vector<uint8_t>>(cost.answer_bytes, 0xFF);
        answers_.push_back({packet.answer, chip_free_});
    }
    chip_queue_.push_back(std::move(packet));
}

void Bus::move_in(Clock::time_point boundary) {
    size_t room = speed_.frame_bytes;
    const auto frame_end = boundary + speed_.frame;
    while (!in_.empty() && eligible(*in_.front(), boundary)) {
        ModelTransfer& t = *in_.front();
        bool ended = false;
        Clock::time_point last = boundary;
        while (!ended && !answers_.empty()) {
            const Answer& answer = answers_.front();
            const size_t size = answer.bytes->size();
            // An answer that is late or does not fit stays at the front for a later frame, so
            // answers are never reordered.
            if (answer.ready > frame_end || size > room) break;
            t.overflow = size > t.length - t.moved;
            t.answers.push_back(answer.bytes);
            t.moved += std::min(size, t.length - t.moved);
            room -= size;
            last = std::max(last, answer.ready);
            // With 512-byte packets and room for 1024, answers of 512 and 300 end the transfer at
            // 812 by the short packet; 512 and 512 end it by filling it.
            ended = t.overflow || size < speed_.packet || t.moved == t.length;
            answers_.pop_front();
        }
        // Unfinished, it keeps the answers taken so far and its place at the front.
        if (!ended) return;
        t.done_at = last;
        moving_.push_back(&t);
        in_.pop_front();
    }
}

// A packet is carried out once its start has come, so that the flash's own clock (busy times)
// sees each command when the chip would have sent it.
bool Bus::run_chip(Clock::time_point now) {
    while (!chip_queue_.empty() && chip_queue_.front().start <= now) {
        Packet& packet = chip_queue_.front();
        std::span<uint8_t> answer;
        if (packet.answer) answer = *packet.answer;
        if (!chip_.run(packet.bytes, answer)) return false;
        chip_queue_.pop_front();
    }
    return true;
}

int Bus::deliver(Clock::time_point now) {
    int delivered = 0;
    for (auto* t : dropped_) t->state = State::failed;
    delivered += static_cast<int>(dropped_.size());
    dropped_.clear();
    // Transfers not yet due are kept in front and the due ones follow, both in their old order, so
    // completions keep the order of moving_.
    const auto due = std::stable_partition(moving_.begin(), moving_.end(),
                                           [&](const ModelTransfer* t) { return t->done_at > now; });
    for (auto it = due; it != moving_.end(); ++it) {
        ModelTransfer& t = **it;
        if (t.in) {
            size_t at = 0;
            for (const auto& answer : t.answers) {
                // An answer too long is cut to the room left: 40 bytes for a 32-byte transfer copy
                // 32, and the transfer still ends as failed.
                const size_t n = std::min(answer->size(), t.length - at);
                std::copy_n(answer->begin(), n, t.data + at);
                at += n;
            }
            ++stats_.in_transfers;
        } else {
            ++stats_.out_transfers;
        }
        t.actual_length = static_cast<int>(t.moved);
        t.state = t.overflow ? State::failed : State::completed;
        ++delivered;
    }
    moving_.erase(due, moving_.end());
    return delivered;
}

int Bus::fail_all() {
    int failed = 0;
    for (auto* queue : {&out_, &in_}) {
        for (auto* t : *queue) t->state = State::failed;
        failed += static_cast<int>(queue->size());
        queue->clear();
    }
    for (auto* list : {&moving_, &dropped_}) {
        for (auto* t : *list) t->state = State::failed;
        failed += static_cast<int>(list->size());
        list->clear();
    }
    // Work not yet started is dropped too, so no old command or answer can reach a later transfer.
    chip_queue_.clear();
    answers_.clear();
    return failed;
}

int Bus::fail_unanswerable() {
    // Packets waiting in chip_queue_ need no check: their answers entered answers_ on arrival, so
    // an empty answers_ means none is left to come.
    if (in_.empty() || !out_.empty() || !answers_.empty()) return 0;
    const int failed = static_cast<int>(in_.size());
    stats_.protocol_errors += failed;
    for (auto* t : in_) t->state = State::failed;
    in_.clear();
    return failed;
}

std::optional<Clock::time_point> Bus::next_event() const {
    std::optional<Clock::time_point> next;
    const auto consider = [&](Clock::time_point at) { next = next ? std::min(*next, at) : at; };
    for (const auto* t : moving_) consider(t->done_at);
    if (!chip_queue_.empty()) consider(chip_queue_.front().start);
    // Queued transfers move only on a boundary, so that is the next moment to look at them.
    if (!out_.empty() || !in_.empty()) consider(next_boundary_);
    return next;
}

}  // namespace usbmodel
