/*
 * Starts child processes side by side, waits for them all and gives the wall time of the batch, a
 * single run being a batch of one.
 */
#include "RunProgram.h"

#include <spawn.h>
#include <sys/wait.h>

#include <chrono>

extern char** environ;

namespace {

// Starts `program` with its output dropped; its process id, or 0 when it did not start.
pid_t spawn(const char* program, const std::vector<std::string>& arguments) {
    std::vector<char*> argv{const_cast<char*>(program)};
    // The pointers borrow the strings of `arguments`, which outlive the spawn call.
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", 1, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", 1, 0);
    pid_t pid = 0;
    // The result is an error number, and `pid` is unspecified on failure, hence the reset to 0.
    if (posix_spawn(&pid, program, &actions, nullptr, argv.data(), environ) != 0) pid = 0;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Pid 0 is ruled out first: waitpid(0) would wait for any child in the process group. Death by a
// signal counts as failure.
bool exited_well(pid_t pid) {
    int status = -1;
    return pid != 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

double time_program(const char* program, const std::vector<std::string>& arguments) {
    return time_programs(program, {arguments});
}

double time_programs(const char* program, const std::vector<std::vector<std::string>>& runs) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<pid_t> started;
    for (const auto& arguments : runs) started.push_back(spawn(program, arguments));
    bool all_well = true;
    // exited_well() stands left of && so that every child is waited for, even after one failed.
    for (const pid_t pid : started) all_well = exited_well(pid) && all_well;
    const double wall = seconds_since(start);
    return all_well ? wall : -1;
}
