// The catalogue suite's two local HTTPS servers and the folder they serve.
#pragma once

#include <filesystem>

#include "HttpsServer.h"

// The two servers of the suite, started at first use: `trusted` has the CA the tests install;
// `untrusted` has a certificate from a CA nobody trusts. Both serve ServedRoot().
const HttpsServer& TrustedServer();
const HttpsServer& UntrustedServer();
// The folder both serve: the fixtures, the catalogue endpoints' files below their request paths,
// and archive/alpha_race.zip, which holds the one member kServedFirmware.
const std::filesystem::path& ServedRoot();
inline constexpr char kServedFirmware[] = "alpha_race.bin";
// Ends the servers; called once when the suite ends.
void StopServers();
