// The download worker on a thread of its own, driven through its mailbox as the window does.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

class WorkerThread {
public:
    // Clears the mailbox (an earlier worker left its 255) unless `first_code` is given, then starts.
    explicit WorkerThread(int first_code = 0);
    // Writes the exit request and waits for the worker to end.
    ~WorkerThread();
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    // Writes `code` and waits until the worker has completed it; returns `success`, which is set to
    // the opposite of the expected value first, so a result that is never written shows. Fails the
    // test when the mailbox is not cleared in time.
    int run(int code, int expected_success);
    // True once DownloadThreadProc has returned, waiting at most `ms`.
    bool ended_within(int ms) const;

private:
    std::atomic<bool> ended_{false};
    std::thread thread_;
};

// Polls `done` until it holds or `ms` have passed.
template <typename Done>
bool WaitFor(Done done, int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}
