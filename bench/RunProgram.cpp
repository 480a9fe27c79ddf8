/*
 * Spawns the program directly, with no shell or PATH search, and blocks until it ends, so process
 * creation counts in the time.
 */
#include "RunProgram.h"

#include <spawn.h>
#include <sys/wait.h>

#include <chrono>

extern char** environ;

double time_program(const char* program, const std::vector<std::string>& arguments) {
    std::vector<char*> argv{const_cast<char*>(program)};
    // The pointers borrow from `arguments`, which must stay unchanged until the spawn.
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", 1, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", 1, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    // Stays -1 if the spawn fails; its low seven bits are then nonzero, so WIFEXITED is false.
    int status = -1;
    if (posix_spawn(&pid, program, &actions, nullptr, argv.data(), environ) == 0) waitpid(pid, &status, 0);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    posix_spawn_file_actions_destroy(&actions);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? wall : -1;
}
