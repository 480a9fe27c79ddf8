// The serprog board model (serprog_board) as a process of its own behind a pty, for as long as
// the object lives; the serprog adapter library bound from a copy of its own, so that each test
// starts with a library that has seen nothing.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "SimAdapter.h"

class BoardModel {
public:
    // Board `index` of the state folder `state` (its sim.conf, sim-flash.bin), its port a link
    // at <state>/ttyACM<index>; returns once the port is there.
    explicit BoardModel(const std::filesystem::path& state, unsigned index = 0);
    ~BoardModel();
    BoardModel(const BoardModel&) = delete;
    BoardModel& operator=(const BoardModel&) = delete;

    // The link a host opens.
    const std::filesystem::path& port() const { return link_; }
    // The pty's slave, the port's canonical name.
    const std::string& device() const { return device_; }

private:
    pid_t pid_ = -1;
    std::filesystem::path link_;
    std::string device_;
};

// The serprog library loaded from a fresh copy in `folder`, with its own two exports beside the
// four functions and the description.
class SerprogLibrary : public SimAdapter {
public:
    explicit SerprogLibrary(const std::filesystem::path& folder);
    int32_t configure(const std::string& settings, uint32_t index = 0) const;
    // The transactions of `lengths`, back to back in `bytes`, in one batch.
    int32_t batch(std::vector<uint8_t>& bytes, const std::vector<uint32_t>& lengths, uint32_t index = 0) const;
};
