/*
 * Runs the board program as a child process and learns its pty's name from the first line it
 * prints. The constructor blocks until that line arrives; the destructor terminates the child and
 * reaps it.
 */
#include "BoardModel.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <vector>

namespace fs = std::filesystem;

BoardModel::BoardModel(const fs::path& state, unsigned index)
    : link_(state / ("ttyACM" + std::to_string(index))) {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        const std::string folder = state.string();
        const std::string number = std::to_string(index);
        const std::string link = link_.string();
        execl(SERPROG_BOARD_FILE, SERPROG_BOARD_FILE, "--state", folder.c_str(), "--index", number.c_str(), "--link",
              link.c_str(), static_cast<char*>(nullptr));
        // Reached only when execl fails; _exit leaves the stdio buffers inherited from the parent
        // unflushed.
        _exit(127);
    }
    // With the parent's write end still open, fgets would never see end of file from a child that
    // died silently.
    close(out[1]);
    // The model prints its pty's name once it listens.
    FILE* said = fdopen(out[0], "r");
    char line[256] = {};
    if (said == nullptr || std::fgets(line, sizeof line, said) == nullptr) throw std::runtime_error("serprog_board did not start");
    std::fclose(said);
    device_ = line;
    if (!device_.empty() && device_.back() == '\n') device_.pop_back();
}

BoardModel::~BoardModel() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
}
