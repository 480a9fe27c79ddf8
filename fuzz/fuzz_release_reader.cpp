// Feeds arbitrary bytes to the release list reader and checks the catalogue it leaves.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Readers.h"
#include "invariants.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FirmwareCatalogue catalogue;
    ParseReleaseText(catalogue, std::string_view(reinterpret_cast<const char*>(data), size));
    if (!CatalogueHoldsTogether(catalogue) || !catalogue.vtx_id_list.empty() || catalogue.vtx_name_list[0].size() != 1) {
        std::abort();
    }
    return 0;
}
