// The bar of an update or a restore, which another thread runs: the command line's poll moves it,
// and so does that thread before each line it logs, so that the line that ends a step (the worker
// says "update succeeded" the moment its read-back is done) stands after that step's bar.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>

#include "Progress.h"
#include "ch341_wrapper.h"

class OperationProgress {
public:
    explicit OperationProgress(Progress& progress) : progress_(progress) {}
    virtual ~OperationProgress() = default;
    OperationProgress(const OperationProgress&) = delete;
    OperationProgress& operator=(const OperationProgress&) = delete;

    // Runs while `running` holds: the bar follows the record's progress fields, polled and before
    // every line that is logged; an error line finishes the step it came in where it stands.
    void follow(const ch341_class& dev, const std::function<bool()>& running);

protected:
    // The steps reached and the bytes of the step in hand, from the record's progress fields.
    virtual void show(const ch341_class& dev) = 0;
    // Every step done.
    virtual void complete() = 0;

    Progress& progress_;

private:
    void catch_up(const ch341_class& dev, bool failed);

    std::mutex mutex_;
};

// The update's steps, as the programmer worker reaches them: the backup's two reads (bytes as
// they come), the erase, then the pages written and read back (from percent, which runs from 1 to
// 50.5 while they are written and from 51 to 100.5 while they are read back).
class UpdateProgress : public OperationProgress {
public:
    UpdateProgress(Progress& progress, size_t image_size, int target_id)
        : OperationProgress(progress), image_size_(image_size), target_id_(target_id) {}

protected:
    void show(const ch341_class& dev) override;
    void complete() override;

private:
    void reach(UpdateStage now);
    size_t total(UpdateStage stage) const;
    void begin(UpdateStage stage);

    size_t image_size_;
    int target_id_;
    bool backup_ = true;
    UpdateStage shown_ = UpdateStage::checking;
};

// The restore's two steps: the erase and the pages written (percent 0 to 50), then all of the
// backup read back (50 to 100).
class RestoreProgress : public OperationProgress {
public:
    using OperationProgress::OperationProgress;

protected:
    void show(const ch341_class& dev) override;
    void complete() override;

private:
    void begin_verify();

    enum class Step { none, write, verify } shown_ = Step::none;
};
