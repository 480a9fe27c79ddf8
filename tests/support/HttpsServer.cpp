/*
 * Starts a Python server as a child process and learns its port from the first line it prints. Two
 * pipes tie the processes together: one carries the port line back, the other is the child's
 * standard input, held open as a sign that the test still lives. A failed start is reported as a
 * test failure and leaves the port at 0.
 */
#include "HttpsServer.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

extern char** environ;

namespace fs = std::filesystem;

namespace {

// Key generation and the interpreter's start take well under a second; a loaded CI machine
// gets generous room.
constexpr int kStartDeadlineMs = 30000;

// Reads the "PORT <n>" line, waiting at most until the deadline.
int ReadPort(int fd) {
    // Fixed once for the whole line, so output that arrives in small pieces cannot stretch the
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartDeadlineMs);
    std::string line;
    while (line.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd watch{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&watch, 1, static_cast<int>(left.count())) <= 0) return 0;
        char chunk[64];
        const ssize_t got = read(fd, chunk, sizeof chunk);
        // Zero means the child closed its output, for example by exiting early, so there is no
        // need to sit out the deadline.
        if (got <= 0) return 0;
        line.append(chunk, static_cast<size_t>(got));
    }
    return line.rfind("PORT ", 0) == 0 ? std::stoi(line.substr(5)) : 0;
}

}  // namespace

HttpsServer::HttpsServer(const fs::path& root, const fs::path& certs) : certs_(certs) {
    int out[2];
    int in[2];
    if (pipe(out) != 0 || pipe(in) != 0) {
        ADD_FAILURE() << "pipe failed";
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // The child must not keep the write end of its own standard input, or it would never see that
    // pipe close.
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string root_text = root.string();
    const std::string certs_text = certs.string();
    const char* argv[] = {"python3", HTTPS_SERVER_SCRIPT, "--root", root_text.c_str(), "--certs", certs_text.c_str(), nullptr};
    const int spawned = posix_spawnp(&pid_, "python3", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    // With this copy closed, the end of the child's output reaches ReadPort as an end of file.
    close(out[1]);
    stdin_fd_ = in[1];
    if (spawned != 0) {
        // Keeps the destructor from signalling or waiting for a process that was never started.
        pid_ = -1;
        ADD_FAILURE() << "cannot start python3";
    } else {
        port_ = ReadPort(out[0]);
        if (port_ == 0) ADD_FAILURE() << "the test HTTPS server did not report its port";
    }
    close(out[0]);
}

HttpsServer::~HttpsServer() {
    if (stdin_fd_ >= 0) close(stdin_fd_);
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        // Collects the exit status, so no zombie process stays behind.
        waitpid(pid_, nullptr, 0);
    }
}

