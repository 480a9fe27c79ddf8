/*
 * Fills one process-wide holder step by step: first the temporary folder with the files to serve,
 * then each HTTPS server when a test first asks for it. Both server accessors go through
 * prepared(), so the files exist before a server starts, and a test that needs one server does not
 * start the other. StopServers empties the same holder.
 */
#include "SuiteServers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "SimWorkdir.h"
#include "TestData.h"

namespace fs = std::filesystem;

namespace {

// Members are destroyed in reverse order, so the servers would go before the folder they serve
// from.
struct Servers {
    std::optional<TempFolder> folder;
    std::optional<HttpsServer> trusted;
    std::optional<HttpsServer> untrusted;
};

Servers& servers() {
    static Servers instance;
    return instance;
}

// The served folder, made once per test process.
Servers& prepared() {
    Servers& all = servers();
    if (all.folder) return all;
    all.folder.emplace();
    const fs::path root = all.folder->path() / "root";
    fs::create_directories(root);
    // copy_file takes regular files only, so the fixtures folder must have no subfolders.
    for (const auto& entry : fs::directory_iterator(FixturePath(""))) fs::copy_file(entry.path(), root / entry.path().filename());
    fs::create_directories((root / kReleasesRequestPath).parent_path());
    fs::copy_file(FixturePath("releases.json"), root / kReleasesRequestPath);
    const std::string header = kServedHeader;
    write_file(root / kCommonRequestPath, {header.begin(), header.end()});
    // A firmware archive as releases carry them, made with Info-ZIP.
    write_file(root / "archive" / kServedFirmware, {'f', 'w', 0x00, 0xFF, 0x5A});
    // The cd keeps folder names out of the member's name, and -m removes the loose file once it is
    // in the archive.
    const std::string zip = "cd '" + (root / "archive").string() + "' && zip -q -X -m alpha_race.zip " + kServedFirmware;
    if (std::system(zip.c_str()) != 0) ADD_FAILURE() << "could not make the served archive";
    return all;
}

}  // namespace

const fs::path& ServedRoot() {
    static const fs::path root = prepared().folder->path() / "root";
    return root;
}

const HttpsServer& TrustedServer() {
    Servers& all = prepared();
    // The certificates lie beside root, not in it, so they are not served, and each server has a
    // CA of its own.
    if (!all.trusted) all.trusted.emplace(ServedRoot(), all.folder->path() / "trusted");
    return *all.trusted;
}

const HttpsServer& UntrustedServer() {
    Servers& all = prepared();
    if (!all.untrusted) all.untrusted.emplace(ServedRoot(), all.folder->path() / "untrusted");
    return *all.untrusted;
}

void StopServers() {
    // Takes servers() and not prepared(), so a run that used no server does not build the folder
    // just to remove it.
    Servers& all = servers();
    all.trusted.reset();
    all.untrusted.reset();
    all.folder.reset();
}
