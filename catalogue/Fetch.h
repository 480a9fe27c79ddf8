// Where the two catalogue files are fetched from.
#pragma once

#include <string>
#include <vector>

// The two requests below their base addresses: the firmware repository's release list on the
// REST service, its src/common.h on the raw-file service (branch main).
inline constexpr char kReleasesRequestPath[] = "repos/nim-brel/nimbrel-vtx/releases";
inline constexpr char kCommonRequestPath[] = "nim-brel/nimbrel-vtx/main/src/common.h";

std::string ReleasesAddress();
std::string CommonAddress();

// For tests only: the product keeps "https://api.github.com" and "https://raw.githubusercontent.com"
// and the system's trusted authorities. An empty argument means the product's own value.
// `host_addresses` ("HOST:PORT:ADDRESS" each, as CURLOPT_RESOLVE takes them) let a test reach a
// local server under a host name its certificate is made out to.
void SetDownloadEndpoints(std::string rest_base, std::string raw_base, std::string ca_file,
                          std::vector<std::string> host_addresses = {});
