// The readers of the two stored catalogue files, the release list and the VTX header. The
// header's readers are in the library catalogue_store; the release list's and BuildCatalogue,
// which need the JSON library, in catalogue.
#pragma once

#include <string_view>

#include "Catalogue.h"

// The readers of the two stored files. Neither reports a failure: each stops at the first fault
// and leaves in the catalogue what it had added before it.
void ParseReleaseInfo(FirmwareCatalogue& catalogue);
void ParseCommonInfo(FirmwareCatalogue& catalogue);
// The same readers over text already in memory.
void ParseReleaseText(FirmwareCatalogue& catalogue, std::string_view json_text);
void ParseCommonText(FirmwareCatalogue& catalogue, std::string_view header_text);

// Reads both stored files into a fresh catalogue.
FirmwareCatalogue BuildCatalogue();
