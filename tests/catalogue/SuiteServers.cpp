#include "SuiteServers.h"

#include <optional>

#include "SimWorkdir.h"
#include "TestData.h"

namespace fs = std::filesystem;

namespace {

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
    for (const auto& entry : fs::directory_iterator(FixturePath(""))) fs::copy_file(entry.path(), root / entry.path().filename());
    fs::create_directories((root / kReleasesRequestPath).parent_path());
    fs::copy_file(FixturePath("releases.json"), root / kReleasesRequestPath);
    const std::string header = kServedHeader;
    write_file(root / kCommonRequestPath, {header.begin(), header.end()});
    write_file(root / "archive" / "alpha_race.zip", {'P', 'K', 3, 4, 0, 0xFF, 0x80, '\n', '\r', 0});
    return all;
}

}  // namespace

const fs::path& ServedRoot() {
    static const fs::path root = prepared().folder->path() / "root";
    return root;
}

const HttpsServer& TrustedServer() {
    Servers& all = prepared();
    if (!all.trusted) all.trusted.emplace(ServedRoot(), all.folder->path() / "trusted");
    return *all.trusted;
}

const HttpsServer& UntrustedServer() {
    Servers& all = prepared();
    if (!all.untrusted) all.untrusted.emplace(ServedRoot(), all.folder->path() / "untrusted");
    return *all.untrusted;
}

void StopServers() {
    Servers& all = servers();
    all.trusted.reset();
    all.untrusted.reset();
    all.folder.reset();
}
