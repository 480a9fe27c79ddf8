// Progress of the long steps on standard error: on a terminal a bar drawn in place below the
// log's lines, with the step, the percent and the bytes; each step is also said in the log as it
// begins, in words ("erase: 64 KiB block at 0x000000, ..."). Nothing with --quiet.
#pragma once

#include <cstddef>
#include <string>

class Progress {
public:
    explicit Progress(bool quiet);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // A step of `total` bytes begins: `step` names it on the bar, `what` says in the log what it
    // does ("" when the step says so in the log itself).
    void begin(const std::string& step, const std::string& what, size_t total);
    // `done` of the step's bytes; all of them finish the step.
    void advance(size_t done);
    // Leaves the step's last bar standing on its own line.
    void finish();

private:
    void draw(size_t done);

    bool quiet_;
    bool terminal_;
    bool bar_open_ = false;
    std::string step_;
    size_t total_ = 0;
    int shown_percent_ = -1;
};
