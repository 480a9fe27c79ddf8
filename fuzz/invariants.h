// What every catalogue must satisfy, whatever its files held: the window indexes the VTX lists
// by version entry and looks names up in the maps without further checks.
#pragma once

#include <algorithm>
#include <set>
#include <string>

#include "Catalogue.h"

inline bool CatalogueHoldsTogether(const FirmwareCatalogue& catalogue) {
    if (catalogue.version_list.empty() || catalogue.version_list[0] != "Choose a Version") return false;
    if (catalogue.vtx_name_list.size() != catalogue.version_list.size()) return false;
    for (size_t k = 0; k < catalogue.vtx_name_list.size(); ++k) {
        const auto& names = catalogue.vtx_name_list[k];
        if (names.empty() || names[0] != "Choose a VTX") return false;
        if (k == 0) continue;
        const auto& tag = catalogue.version_list[k];
        const auto release = catalogue.firmware_link_list.find(tag);
        if (release == catalogue.firmware_link_list.end()) return false;
        // A tag given again replaces the archives of its earlier release; the last one holds.
        const auto later = std::find(catalogue.version_list.begin() + static_cast<long>(k) + 1, catalogue.version_list.end(), tag);
        if (later != catalogue.version_list.end()) continue;
        for (size_t n = 1; n < names.size(); ++n) {
            if (!release->second.contains(names[n])) return false;
        }
        const std::set<std::string> listed(names.begin() + 1, names.end());
        if (listed.size() != release->second.size()) return false;
    }
    // A digest belongs to an archive of its release and is the value the release list gives, as
    // JSON text, never null (an asset without one has no entry). What the download is checked
    // against, when it is a SHA-256 at all, is 64 lower-case hex digits. A release without any has
    // no entry.
    for (const auto& [tag, digests] : catalogue.firmware_digest_list) {
        const auto release = catalogue.firmware_link_list.find(tag);
        if (release == catalogue.firmware_link_list.end() || digests.empty()) return false;
        for (const auto& [name, published] : digests) {
            if (!release->second.contains(name) || published.empty() || published == "null") return false;
            const auto digits = PublishedSha256(published);
            if (digits && (digits->size() != 64 || !std::all_of(digits->begin(), digits->end(), [](char c) {
                               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                           }))) {
                return false;
            }
        }
    }
    return true;
}
