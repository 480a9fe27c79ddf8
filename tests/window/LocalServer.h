// The catalogue suite's local HTTPS server (tests/catalogue/https_server.py) in a child process,
// serving a folder of this test on 127.0.0.1, for as long as the object lives.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

class LocalServer {
public:
    // Serves `root` below the path /files/; makes its throw-away CA in `certs`.
    LocalServer(const std::filesystem::path& root, const std::filesystem::path& certs);
    ~LocalServer();
    LocalServer(const LocalServer&) = delete;
    LocalServer& operator=(const LocalServer&) = delete;

    // "https://127.0.0.1:<port>/files", the address of `root`.
    std::string files() const;
    std::string ca_file() const { return (certs_ / "ca.pem").string(); }

private:
    std::filesystem::path certs_;
    pid_t pid_ = -1;
    int stdin_fd_ = -1;  // the server ends when this closes
    int port_ = 0;
};
