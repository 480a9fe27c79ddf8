// The current firmware catalogue and the copies the window takes of it.
#include <mutex>

#include "Catalogue.h"

namespace {

// The worker installs whole catalogues and the window copies out of the current one; neither
// holds the lock while it reads a file or parses.
std::mutex catalogue_lock;
FirmwareCatalogue current_catalogue;

}  // namespace

// try_emplace stores the current length of entries_ only when the key is new, and the append that
// follows puts the pair at exactly that place: the third distinct key gets 2 and lands in
// entries_[2]. Nothing removes or reorders entries, so stored places stay right.
void InsertionOrderedMap::set(const std::string& key, int value) {
    const auto [place, added] = index_.try_emplace(key, entries_.size());
    if (added) {
        entries_.emplace_back(key, value);
    } else {
        entries_[place->second].second = value;
    }
}

// The pointer leads into entries_, so a later set that appends may leave it dangling.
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
    // The bound is the number of model lists, not of versions: with two lists, 0 and 1 pass, while
    // -1 and 2 give an empty list.
    if (version_index < 0 || static_cast<size_t>(version_index) >= lists.size()) return {};
    return lists[static_cast<size_t>(version_index)];
}

int CopyVtxId(const std::string& model_name) {
    std::lock_guard lock(catalogue_lock);
    const int* id = current_catalogue.vtx_id_list.find(model_name);
    // The id is read while the lock is still held, since an install could free the entry behind
    // the pointer.
    return id ? *id : -1;
}

namespace {

// The entry of a release tag and archive name in one of the two archive maps; empty when none.
std::string ArchiveEntry(const std::map<std::string, std::map<std::string, std::string>>& by_release,
                         const std::string& release_tag, const std::string& archive_name) {
    const auto release = by_release.find(release_tag);
    if (release == by_release.end()) return {};
    const auto archive = release->second.find(archive_name);
    return archive != release->second.end() ? archive->second : std::string();
}

}  // namespace

// One lock spans both lookups, so an install cannot come between them and pair an address with
// another catalogue's digest. ArchiveEntry takes no lock itself.
ArchiveLink CopyFirmwareLink(const std::string& release_tag, const std::string& archive_name) {
    std::lock_guard lock(catalogue_lock);
    return {ArchiveEntry(current_catalogue.firmware_link_list, release_tag, archive_name),
            ArchiveEntry(current_catalogue.firmware_digest_list, release_tag, archive_name)};
}

std::vector<std::pair<std::string, int>> CopyVtxIdList() {
    std::lock_guard lock(catalogue_lock);
    return current_catalogue.vtx_id_list.entries();
}

std::optional<std::string> PublishedSha256(std::string_view digest_json) {
    constexpr std::string_view kPrefix = "\"sha256:";
    constexpr size_t kDigits = 64;
    // The prefix is 8 characters with its opening quote, so only a text of 8 + 64 + 1 = 73 passes.
    // An empty text fails the prefix test before back() is reached.
    if (!digest_json.starts_with(kPrefix) || digest_json.size() != kPrefix.size() + kDigits + 1 ||
        digest_json.back() != '"') {
        return std::nullopt;
    }
    std::string digits(digest_json.substr(kPrefix.size(), kDigits));
    for (char& c : digits) {
        // Folding comes before the check, so "AF" becomes "af" and passes, while "G" stays as it
        // is and is refused.
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    }
    return digits;
}
