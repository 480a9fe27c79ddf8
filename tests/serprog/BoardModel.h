// The serprog board model (serprog_board) as a process of its own behind a pty, for as long as
// the object lives.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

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
