// Where the two catalogue files are fetched from.
#pragma once

#include <string>

std::string ReleasesAddress();
std::string CommonAddress();

// For tests only: the product keeps "https://api.github.com" and "https://raw.githubusercontent.com"
// and the system's trusted authorities. An empty argument means the product's own value.
void SetDownloadEndpoints(std::string rest_base, std::string raw_base, std::string ca_file);
