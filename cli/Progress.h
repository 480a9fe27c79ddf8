// Progress of the long steps on standard error: on a terminal a bar redrawn in place with the
// step, the percent and the bytes; elsewhere (a log file, a pipe) one log line as each step
// begins. Nothing with --quiet.
#pragma once

#include <cstddef>
#include <string>

class Progress {
public:
    explicit Progress(bool quiet);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // `done` of the step's `total` bytes.
    void show(const std::string& step, size_t done, size_t total);
    // Ends the bar's line, so that what follows starts on a line of its own.
    void finish();

private:
    bool quiet_;
    bool terminal_;
    bool bar_open_ = false;
    std::string step_;
    int shown_percent_ = -1;
};
