#include "LocalFiles.h"

#include <array>
#include <system_error>

#include "Paths.h"
#include "Sha256.h"
#include "WholeFile.h"
#include "platform.h"

namespace fs = std::filesystem;

namespace {

// The pair, and the release list's ETag, which goes with it, in the order they are put in place:
// the ETag's record last, since it names the release list it belongs to.
constexpr std::array<const char*, 3> kStoredNames{"releases.json", "common", "releases.etag"};
// Folders for new pairs are passed over while taken, by a refresh of another process running now
// or one that died before its pair was stored.
constexpr int kFolderAttempts = 100;

fs::path StoredFolder() { return LocalRootPath; }
fs::path PendingFolder() { return StoredFolder() / ".new"; }

// A folder of its own for a new pair; empty, with `error` saying why when it is known, when none
// could be made.
fs::path NewFolder(std::error_code& error) {
    static unsigned counter = 0;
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
            return "cannot replace " + platform::utf8_of(StoredFolder() / name) + ": it is a folder";
        }
    }
    return {};
}

}  // namespace

NewCatalogueFiles::NewCatalogueFiles() {
    std::error_code error;
    folder_ = NewFolder(error);
    if (folder_.empty()) {
        error_ = "cannot make a folder in " + platform::utf8_of(StoredFolder()) + (error ? ": " + error.message() : "");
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
        error_ = "cannot rename " + platform::utf8_of(folder_) + " to " + platform::utf8_of(PendingFolder()) + ": " + error.message();
        return false;
    }
    stored_ = true;
    std::string reason;
    if (FinishCatalogueStore(&reason)) return true;
    error_ = reason + ": the new pair waits there, and the next refresh or start puts it in place";
    return false;
}

std::optional<std::string> StoredCatalogueFile(const char* name, size_t spare) {
    const fs::path pending = PendingFolder() / name;
    if (auto text = ReadWholeFile(pending, spare)) return text;
    // Still there but unreadable: the one in place belongs to the pair before.
    std::error_code error;
    if (fs::exists(fs::symlink_status(pending, error))) return std::nullopt;
    return ReadWholeFile(StoredFolder() / name, spare);
}

std::string ReleasesEtagRecord(const std::string& etag, const std::string& list_sha256) {
    if (etag.empty()) return {};
    return etag + "\nsha256:" + list_sha256 + "\n";
}

std::optional<StoredReleases> StoredReleasesWithEtag() {
    auto body = StoredCatalogueFile(kStoredNames[0]);
    if (!body) return std::nullopt;
    StoredReleases stored{std::move(*body), {}, {}};
    stored.sha256 = Sha256::of(stored.body);
    const auto record = StoredCatalogueFile(kStoredNames[2]);
    if (record) {
        const std::string etag = record->substr(0, record->find('\n'));
        if (*record == ReleasesEtagRecord(etag, stored.sha256)) stored.etag = etag;
    }
    return stored;
}

bool FinishCatalogueStore(std::string* reason) {
    std::error_code error;
    if (!fs::is_directory(fs::symlink_status(PendingFolder(), error))) return true;
    for (const char* name : kStoredNames) {
        const fs::path from = PendingFolder() / name;
        // Gone already: put in place by another process, or before the crash. Asked of the
        // folder, since not every platform's rename says so in its error.
        if (!fs::exists(fs::symlink_status(from, error))) continue;
        fs::rename(from, StoredFolder() / name, error);
        if (!error) continue;
        const std::string message = error.message();
        if (fs::exists(fs::symlink_status(from, error))) {
            if (reason != nullptr) *reason = "cannot put " + platform::utf8_of(from) + " in place: " + message;
            return false;
        }
    }
    fs::remove_all(PendingFolder(), error);
    return true;
}
