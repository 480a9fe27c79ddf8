// The current firmware catalogue and the copies the window takes of it.
#include <mutex>

#include "Catalogue.h"

namespace {

// The worker installs whole catalogues and the window copies out of the current one; neither
// holds the lock while it reads a file or parses.
std::mutex catalogue_lock;
FirmwareCatalogue current_catalogue;

}  // namespace

void InsertionOrderedMap::set(const std::string& key, int value) {
    const auto [place, added] = index_.try_emplace(key, entries_.size());
    if (added) {
        entries_.emplace_back(key, value);
    } else {
        entries_[place->second].second = value;
    }
}

const int* InsertionOrderedMap::find(const std::string& key) const {
    const auto place = index_.find(key);
    return place != index_.end() ? &entries_[place->second].second : nullptr;
}

void InstallCatalogue(FirmwareCatalogue catalogue) {
    std::lock_guard lock(catalogue_lock);
    current_catalogue = std::move(catalogue);
}

FirmwareCatalogue CopyCatalogue() {
    std::lock_guard lock(catalogue_lock);
    return current_catalogue;
}

std::vector<std::string> CopyVersionList() {
    std::lock_guard lock(catalogue_lock);
    return current_catalogue.version_list;
}

std::vector<std::string> CopyVtxList(int version_index) {
    std::lock_guard lock(catalogue_lock);
    const auto& lists = current_catalogue.vtx_name_list;
    if (version_index < 0 || static_cast<size_t>(version_index) >= lists.size()) return {};
    return lists[static_cast<size_t>(version_index)];
}

int CopyVtxId(const std::string& model_name) {
    std::lock_guard lock(catalogue_lock);
    const int* id = current_catalogue.vtx_id_list.find(model_name);
    return id ? *id : -1;
}

std::string CopyFirmwareLink(const std::string& release_tag, const std::string& archive_name) {
    std::lock_guard lock(catalogue_lock);
    const auto& links = current_catalogue.firmware_link_list;
    auto release = links.find(release_tag);
    if (release == links.end()) return {};
    auto archive = release->second.find(archive_name);
    return archive != release->second.end() ? archive->second : std::string();
}

std::vector<std::pair<std::string, int>> CopyVtxIdList() {
    std::lock_guard lock(catalogue_lock);
    return current_catalogue.vtx_id_list.entries();
}
