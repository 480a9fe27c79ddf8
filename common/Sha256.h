// SHA-256 from the platform's own crypto library (OpenSSL's libcrypto, or Windows' CNG), so the
// log can say which bytes went into which VTX and downloads can be checked against the digests
// the hosting service publishes.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* data, std::size_t size);
    // The 64 lower-case hex digits of everything given so far; the object is used up.
    std::string hex_digest();

    static std::string of(std::string_view bytes);

private:
    struct State;
    std::unique_ptr<State> state_;
};
