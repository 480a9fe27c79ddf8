// Where the two catalogue files are fetched from.
#pragma once

#include <string>

std::string ReleasesAddress();
std::string CommonAddress();
