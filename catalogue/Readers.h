// The readers of the two stored catalogue files, the release list and the VTX header. The
// header's readers are in the library catalogue_store; the release list's and BuildCatalogue,
// which need the JSON library, in catalogue.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "Catalogue.h"

// How deep a value of the release list may nest where one is taken apart, simdjson's own limit.
// The reader checks deeper nesting as JSON in fields nobody reads, and hands on a digest of any
// depth as its text, which a recursive copy must not take apart.
inline constexpr int kJsonNestingLimit = 1024;

// The readers of the two stored files, of the pair stored last (StoredCatalogueFile in
// LocalFiles.h). Each stops at the first fault and leaves in the catalogue what it had added
// before it. ParseReleaseInfo is false for a stored release list that is there but no JSON array
// of releases at all (damaged: cut short, overwritten, an array of something else), of which
// nothing is read; true for one that is read, however far, and when none is stored.
bool ParseReleaseInfo(FirmwareCatalogue& catalogue);
void ParseCommonInfo(FirmwareCatalogue& catalogue);
// The same readers over another file, and over text already in memory. Each also says whether
// the text has the file's form at all, which a refresh requires of an answer before it stores it:
// the release list a JSON array, empty or led by a release, the VTX header a start marker line;
// a file that cannot be read has neither.
bool ParseReleaseFile(FirmwareCatalogue& catalogue, const std::filesystem::path& path);
bool ParseCommonFile(FirmwareCatalogue& catalogue, const std::filesystem::path& path);
bool ParseReleaseText(FirmwareCatalogue& catalogue, std::string_view json_text);
bool ParseCommonText(FirmwareCatalogue& catalogue, std::string_view header_text);

// Reads both stored files into a fresh catalogue, after finishing a store of both that was cut
// short (LocalFiles.h); one that cannot be finished yet is logged, and its pair read where it waits.
// A damaged release list is logged as an error, with how to fetch it again, and that text is put
// into `damage` when given ("" when the list is not damaged).
FirmwareCatalogue BuildCatalogue(std::string* damage = nullptr);
