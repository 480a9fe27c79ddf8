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
    // Puts both in place of the stored pair; false, with the reason in error() and the stored
    // pair as it was, when that cannot be done.
    bool store();
    const std::string& error() const { return error_; }

private:
    std::filesystem::path folder_;
    std::optional<ReplacingFile> releases_;
    std::optional<ReplacingFile> header_;
    std::optional<ReplacingFile> etag_;
    bool stored_ = false;
    std::string error_;
};

// The ETag the service gave with the stored release list; "" when there is none (no stored list,
// or one stored before ETags were kept).
std::string StoredReleasesEtag();
// The stored file of that name in ./Data/Github/ ("releases.json", "common"), whole.
std::optional<std::string> StoredCatalogueFile(const char* name);

// Finishes a store of the pair that was cut short after its deciding step; false when a file
// could not be put in place (it stays in ./Data/Github/.new for the next attempt).
bool FinishCatalogueStore();
