#include "LocalFiles.h"

#include <array>
#include <system_error>

#include "Paths.h"
#include "WholeFile.h"

namespace fs = std::filesystem;

namespace {

// The pair, and the release list's ETag, which goes with it.
constexpr std::array<const char*, 3> kStoredNames{"releases.json", "common", "releases.etag"};
// Folders for new pairs are passed over while taken, by a refresh of another process running now
// or one that died before its pair was stored.
constexpr int kFolderAttempts = 100;

fs::path StoredFolder() { return LocalRootPath; }
fs::path PendingFolder() { return StoredFolder() / ".new"; }

fs::path NewFolder() {
    static unsigned counter = 0;
    std::error_code error;
    for (int attempt = 0; attempt < kFolderAttempts; ++attempt) {
        const fs::path folder = StoredFolder() / (".new-" + std::to_string(counter++));
        if (fs::create_directory(folder, error)) return folder;
        if (error) break;
    }
    return {};
}

// A stored file that is a folder cannot be replaced: found before the deciding step, it keeps the
// old pair in place instead of leaving half a new one.
std::string Unreplaceable() {
    for (const char* name : kStoredNames) {
        std::error_code error;
        if (fs::is_directory(fs::symlink_status(StoredFolder() / name, error))) {
            return "cannot replace " + (StoredFolder() / name).string() + ": it is a folder";
        }
    }
    return {};
}

}  // namespace

NewCatalogueFiles::NewCatalogueFiles() : folder_(NewFolder()) {
    if (folder_.empty()) {
        error_ = "cannot make a folder in " + StoredFolder().string();
        return;
    }
    releases_.emplace(folder_ / kStoredNames[0]);
    header_.emplace(folder_ / kStoredNames[1]);
    etag_.emplace(folder_ / kStoredNames[2]);
}

NewCatalogueFiles::~NewCatalogueFiles() {
    releases_.reset();
    header_.reset();
    etag_.reset();
    std::error_code ignored;
    if (!stored_ && !folder_.empty()) fs::remove_all(folder_, ignored);
}

bool NewCatalogueFiles::store() {
    if (!error_.empty()) return false;
    for (ReplacingFile* file : {&*releases_, &*header_, &*etag_}) {
        if (!file->commit()) {
            error_ = file->error();
            return false;
        }
    }
    error_ = Unreplaceable();
    if (!error_.empty()) return false;
    // A pair still pending (another process's, or one a crash cut short) goes in first.
    std::error_code error;
    for (int attempt = 0; attempt < 2; ++attempt) {
        FinishCatalogueStore();
        fs::rename(folder_, PendingFolder(), error);
        if (!error) break;
    }
    if (error) {
        error_ = "cannot rename " + folder_.string() + " to " + PendingFolder().string() + ": " + error.message();
        return false;
    }
    stored_ = true;
    if (FinishCatalogueStore()) return true;
    error_ = "the new pair waits in " + PendingFolder().string() + ": it cannot be put in place";
    return false;
}

std::optional<std::string> StoredCatalogueFile(const char* name) { return ReadWholeFile((StoredFolder() / name).string()); }

std::string StoredReleasesEtag() {
    if (!StoredCatalogueFile(kStoredNames[0])) return {};
    const auto etag = StoredCatalogueFile(kStoredNames[2]);
    return etag ? *etag : std::string();
}

bool FinishCatalogueStore() {
    std::error_code error;
    if (!fs::is_directory(fs::symlink_status(PendingFolder(), error))) return true;
    bool whole = true;
    for (const char* name : kStoredNames) {
        fs::rename(PendingFolder() / name, StoredFolder() / name, error);
        // Gone already: put in place by another process, or before the crash.
        if (error && error != std::errc::no_such_file_or_directory) whole = false;
    }
    if (whole) fs::remove(PendingFolder(), error);
    return whole;
}
