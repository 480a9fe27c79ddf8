// A local HTTPS server (https_server.py beside this file) in a child process on 127.0.0.1,
// for as long as the object lives. It makes its own throw-away CA and certificate.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

class HttpsServer {
public:
    // Serves `root`; makes its CA and certificate in `certs`. Fails the test when the server
    // does not report its port in time.
    HttpsServer(const std::filesystem::path& root, const std::filesystem::path& certs);
    ~HttpsServer();
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    // "https://127.0.0.1:<port>"
    std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }
    std::string ca_file() const { return (certs_ / "ca.pem").string(); }

private:
    std::filesystem::path certs_;
    pid_t pid_ = -1;
    int stdin_fd_ = -1;  // the server ends when this closes
    int port_ = 0;
};
