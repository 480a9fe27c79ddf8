// The readers of the two stored catalogue files, the release list and the VTX header. The
// header's readers are in the library catalogue_store; the release list's and BuildCatalogue,
// which need the JSON library, in catalogue.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "Catalogue.h"

// The readers of the two stored files. Neither reports a failure: each stops at the first fault
// and leaves in the catalogue what it had added before it.
void ParseReleaseInfo(FirmwareCatalogue& catalogue);
void ParseCommonInfo(FirmwareCatalogue& catalogue);
// The same readers over another file, and over text already in memory. Each also says whether
// the text has the file's form at all, which a refresh requires of an answer before it stores it:
// the release list a JSON array, the VTX header a start marker line; a file that cannot be read
// has neither.
bool ParseReleaseFile(FirmwareCatalogue& catalogue, const std::filesystem::path& path);
bool ParseCommonFile(FirmwareCatalogue& catalogue, const std::filesystem::path& path);
bool ParseReleaseText(FirmwareCatalogue& catalogue, std::string_view json_text);
bool ParseCommonText(FirmwareCatalogue& catalogue, std::string_view header_text);

// Reads both stored files into a fresh catalogue, after finishing a store of both that was cut
// short (LocalFiles.h).
FirmwareCatalogue BuildCatalogue();
