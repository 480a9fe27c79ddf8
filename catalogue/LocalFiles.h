// The two stored catalogue files, replaced as a pair: the catalogue is read from both, and a
// release list from one refresh beside a VTX header from another is none that was published.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "ReplacingFile.h"

// A new pair, written into a folder of its own inside ./Data/Github/ and put in place of the
// stored pair only once both files are complete and checked. The step that decides is one
// rename, of that folder to ./Data/Github/.new: before it the old pair stands, after it the new
// one, and a store cut short after it (a crash, a power cut) is finished by the next
// FinishCatalogueStore().
class NewCatalogueFiles {
public:
    // Makes the folder; error() says when that failed.
    NewCatalogueFiles();
    // Removes what is left of the folder unless the pair was stored.
    ~NewCatalogueFiles();
    NewCatalogueFiles(const NewCatalogueFiles&) = delete;
    NewCatalogueFiles& operator=(const NewCatalogueFiles&) = delete;

    // The new release list and VTX header, to be written and read back before store(); beside
    // them the release list's ETag, which the next refresh sends back.
    ReplacingFile& releases() { return *releases_; }
    ReplacingFile& header() { return *header_; }
    ReplacingFile& releases_etag() { return *etag_; }
    // Puts both in place of the stored pair; false, with the reason in error(), when that cannot
    // be done: the stored pair as it was unless decided() (the new pair then waits in
    // ./Data/Github/.new for the next FinishCatalogueStore()).
    bool store();
    bool decided() const { return stored_; }
    const std::string& error() const { return error_; }

private:
    std::filesystem::path folder_;
    std::optional<ReplacingFile> releases_;
    std::optional<ReplacingFile> header_;
    std::optional<ReplacingFile> etag_;
    bool stored_ = false;
    std::string error_;
};

// The stored release list, and the ETag the service gave with it. The ETag is "" when there is
// none, or when the list is no longer the one it came with (replaced by hand, damaged, stored by
// an older version): a conditional request would then keep a list the service never sent.
struct StoredReleases {
    std::string body;
    std::string sha256;  // of body
    std::string etag;
};
std::optional<StoredReleases> StoredReleasesWithEtag();
// What releases.etag holds for `etag`, given with the release list whose SHA-256 (lower-case hex)
// is `list_sha256`: the ETag and that digest; "" for no ETag.
std::string ReleasesEtagRecord(const std::string& etag, const std::string& list_sha256);
// The stored file of that name ("releases.json", "common", "releases.etag") of the pair stored
// last, whole: from ./Data/Github/.new while it waits there, after a store cut short past its
// deciding step that could not be finished yet, else from ./Data/Github/. So no catalogue is read
// of one pair's release list beside another's header. At least `spare` bytes of capacity are
// left beyond the text, as ReadWholeFile leaves them.
std::optional<std::string> StoredCatalogueFile(const char* name, size_t spare = 0);

// Finishes a store of the pair that was cut short after its deciding step; false, with the reason
// in `reason` when given, when a file could not be put in place (it and those after it stay in
// ./Data/Github/.new for the next attempt).
bool FinishCatalogueStore(std::string* reason = nullptr);
