/*
 * Runs DownloadThreadProc on its own thread and follows it by polling, with a deadline on each
 * wait so that a stuck worker is reported as a test failure.
 */
#include "WorkerThread.h"

#include <gtest/gtest.h>

#include "Download.h"

namespace {

// Longer than one stalled fetch (10 s without data) plus a second fetch.
constexpr int kCommandDeadlineMs = 40000;

}  // namespace

WorkerThread::WorkerThread(int first_code) {
    // Posted before the thread starts, so the worker cannot read an exit code left by an earlier
    // one.
    PostDownloadCommand(first_code);
    thread_ = std::thread([this] {
        DownloadThreadProc();
        ended_ = true;
    });
}

WorkerThread::~WorkerThread() {
    PostDownloadCommand(kDownloadExit);
    if (!ended_within(kCommandDeadlineMs)) ADD_FAILURE() << "the download worker did not end";
    // Joined even after a missed deadline, because destroying a joinable std::thread ends the
    // process.
    thread_.join();
}

int WorkerThread::run(int code, int expected_success) {
    // Must come before the post, since the worker may write its result at once.
    success.store(expected_success ? 0 : 1);
    PostDownloadCommand(code);
    if (!WaitFor([] { return downloadCommand.load(std::memory_order_acquire) == kDownloadIdle; }, kCommandDeadlineMs)) {
        ADD_FAILURE() << "command " << code << " was not completed";
    }
    return success.load();
}

bool WorkerThread::ended_within(int ms) const {
    return WaitFor([this] { return ended_.load(); }, ms);
}
