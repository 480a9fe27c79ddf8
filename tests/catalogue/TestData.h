// Inputs shared by the catalogue tests: the fixtures, the worked example, the request paths.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <string>

#include "Catalogue.h"
#include "Fetch.h"

// The hosting service's answers in tests/catalogue/fixtures/.
std::string FixtureText(const std::string& name);
std::filesystem::path FixturePath(const std::string& name);

// Two releases and a header block of two models, and the catalogue they make.
extern const char* const kExampleReleases;
extern const char* const kExampleHeader;
FirmwareCatalogue ExampleCatalogue();

// The header that the test server serves; with the fixture release list it makes
// ServedCatalogue().
extern const char* const kServedHeader;
FirmwareCatalogue ServedCatalogue();

// Writes both stored catalogue files, ./Data/Github/releases.json and ./Data/Github/common.
void StoreCatalogueFiles(const std::string& releases, const std::string& header);

// A table row's test name: its `what`, every character but letters and digits made '_'.
template <typename Row>
std::string RowName(const testing::TestParamInfo<Row>& row) {
    std::string name = row.param.what;
    for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}
