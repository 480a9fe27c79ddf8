// A text shared between threads: always replaced whole, so a reader sees the old or the new value.
#pragma once

#include <mutex>
#include <string>

class SharedText {
public:
    SharedText() = default;
    explicit SharedText(std::string initial) : text_(std::move(initial)) {}
    SharedText(const SharedText&) = delete;
    SharedText& operator=(const SharedText&) = delete;

    std::string get() const {
        std::lock_guard lock(mutex_);
        return text_;
    }
    void set(std::string value) {
        std::lock_guard lock(mutex_);
        text_ = std::move(value);
    }

private:
    mutable std::mutex mutex_;
    std::string text_;
};
