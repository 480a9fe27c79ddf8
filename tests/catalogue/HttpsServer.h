// A local HTTPS server (https_server.py) in a child process, for as long as the object lives.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

class HttpsServer {
public:
    // Serves `root`; makes its own CA and certificate in `certs`. Fails the test when the server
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

// The two servers of the suite, started at first use: `trusted` has the CA the tests install;
// `untrusted` has a certificate from a CA nobody trusts. Both serve fixture_root().
const HttpsServer& TrustedServer();
const HttpsServer& UntrustedServer();
// The folder both serve: the fixtures, the catalogue endpoints' files below their request paths,
// and archive/alpha_race.zip.
const std::filesystem::path& ServedRoot();
// Ends the servers; called once when the suite ends.
void StopServers();
