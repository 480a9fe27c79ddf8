// Feeds arbitrary bytes to the VTX header reader and checks the catalogue it leaves.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Readers.h"
#include "invariants.h"

// Each input gets a fresh catalogue, so runs share no state; a broken rule aborts, which the
// fuzzer reports as a crash.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FirmwareCatalogue catalogue;
    ParseCommonText(catalogue, std::string_view(reinterpret_cast<const char*>(data), size));
    bool ids_are_header_names = true;
    for (const auto& [name, id] : catalogue.vtx_id_list.entries()) {
        const auto& header = catalogue.vtx_name_list[0];
        // The search skips entry 0, the "Choose a VTX" prompt, which is no model name.
        ids_are_header_names = ids_are_header_names && id >= 0 &&
                               std::find(header.begin() + 1, header.end(), name) != header.end();
    }
    // The header names no releases, so the version list must still hold only its prompt.
    if (!CatalogueHoldsTogether(catalogue) || catalogue.version_list.size() != 1 || !ids_are_header_names) std::abort();
    return 0;
}
