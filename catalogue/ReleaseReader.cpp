// The release list file: the hosting service's JSON list of the firmware repository's releases.
#include <simdjson.h>

#include <array>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "LocalFiles.h"
#include "Readers.h"
#include "WholeFile.h"

namespace {

using simdjson::dom::element;

constexpr std::string_view kZipSuffix = ".zip";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The fields read of a release and of one of its assets; the rest of what the service gives
// (release notes, the author, dozens of links) is checked as JSON and passed over.
constexpr std::array<std::string_view, 2> kReleaseKeys{"tag_name", "assets"};
constexpr std::array<std::string_view, 2> kAssetKeys{"browser_download_url", "digest"};

// What counts as JSON here is what the reader has always taken, so that a stored list reads
// the same after an update of the program: the text may start with a byte-order mark, it ends at
// a NUL outside strings, and a number is any number within the range of a double, integers
// beyond 64 bits included. The parser below takes none of these three, so the text is brought
// into its terms first.

// The text without its byte-order mark and up to its first NUL. A NUL inside a string is no JSON,
// and cut there the text ends in an open string, which is none either.
std::string_view JsonText(std::string_view text) {
    if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
    const void* nul = std::memchr(text.data(), '\0', text.size());
    if (nul == nullptr) return text;
    return text.substr(0, static_cast<size_t>(static_cast<const char*>(nul) - text.data()));
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsNumberChar(char c) { return IsDigit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

// -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool IsJsonNumber(std::string_view token) {
    size_t i = 0;
    const auto at = [&](char c) { return i < token.size() && token[i] == c; };
    const auto digits = [&] {
        const size_t from = i;
        while (i < token.size() && IsDigit(token[i])) ++i;
        return i > from;
    };
    if (at('-')) ++i;
    if (at('0')) {
        ++i;
    } else if (!digits()) {
        return false;
    }
    if (at('.')) {
        ++i;
        if (!digits()) return false;
    }
    if (at('e') || at('E')) {
        ++i;
        if (at('+') || at('-')) ++i;
        if (!digits()) return false;
    }
    return i == token.size();
}

// Whether a number, as a double, stays finite. strtod reads the decimal point of the current
// locale, which the window's toolkit sets from the user's.
bool FitsDouble(std::string token) {
    const char point = *std::localeconv()->decimal_point;
    for (char& c : token) {
        if (c == '.') c = point;
    }
    return std::isfinite(std::strtod(token.c_str(), nullptr));
}

// The parser refuses integers beyond 64 bits. No number of the list is ever read, so each one
// becomes a 0, or a lone '-' where it lies beyond a double, padded with spaces to its length;
// what is no number stays as it is for the parser to refuse.
std::string WithPlainNumbers(std::string_view text) {
    std::string plain(text);
    bool in_string = false;
    for (size_t i = 0; i < plain.size(); ++i) {
        const char c = plain[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
            continue;
        }
        if (!IsNumberChar(c)) continue;
        size_t end = i;
        while (end < plain.size() && IsNumberChar(plain[end])) ++end;
        const std::string_view token = std::string_view(plain).substr(i, end - i);
        if (IsJsonNumber(token)) {
            const char stand_in = FitsDouble(std::string(token)) ? '0' : '-';
            plain.replace(i, end - i, end - i, ' ');
            plain[i] = stand_in;
        }
        i = end - 1;
    }
    return plain;
}

// The parser's own depth limit is far below what the list may nest in a field nobody reads;
// a valid text of n bytes nests at most n/2 deep.
static_assert(kJsonNestingLimit == simdjson::DEFAULT_MAX_DEPTH);
simdjson::simdjson_result<element> ParseNested(simdjson::dom::parser& parser, std::string_view text, bool padded) {
    auto parsed = parser.parse(text.data(), text.size(), !padded);
    if (parsed.error() != simdjson::DEPTH_ERROR) return parsed;
    if (const auto error = parser.allocate(text.size(), text.size() / 2 + 1); error != simdjson::SUCCESS) return error;
    return parser.parse(text.data(), text.size(), !padded);
}

// The whole text as one JSON value; an error when any part of it is no JSON, down to fields
// nobody reads. The value keeps no view into the text. `padded` says that the parser's padding
// past the end of the text may be read, which spares it a copy of the text.
simdjson::simdjson_result<element> ParseJson(simdjson::dom::parser& parser, std::string_view text, bool padded) {
    const std::string_view json = JsonText(text);
    auto parsed = ParseNested(parser, json, padded);
    if (parsed.error() != simdjson::NUMBER_ERROR) return parsed;
    return ParseNested(parser, WithPlainNumbers(json), false);
}

// The values of the given keys, in one pass over the object's fields: a key given twice counts
// with its last value.
template <size_t N>
std::array<std::optional<element>, N> LastValues(simdjson::dom::object object, const std::array<std::string_view, N>& keys) {
    std::array<std::optional<element>, N> values;
    for (const auto field : object) {
        for (size_t k = 0; k < N; ++k) {
            if (field.key == keys[k]) values[k] = field.value;
        }
    }
    return values;
}

struct Archive {
    std::string name;
    std::string address;
    std::optional<std::string> digest;
};

// The asset's "digest" as the release list gives it, as JSON text; nothing when it is absent or
// null, as for assets uploaded before the service kept digests. Whether it is a digest that can
// be checked is asked when its archive is loaded, which then fails on any other value.
std::optional<std::string> PublishedDigest(const std::optional<element>& value) {
    if (!value || value->is_null()) return std::nullopt;
    return simdjson::minify(*value);
}

// Only a file name that ends in ".zip" is an archive; checksum lists and signatures published
// beside the archives are no models and are passed over.
std::optional<std::string> ArchiveName(std::string_view address) {
    const auto slash = address.rfind('/');
    std::string_view file_name(address);
    if (slash != std::string_view::npos) file_name.remove_prefix(slash + 1);
    if (!file_name.ends_with(kZipSuffix)) return std::nullopt;
    file_name.remove_suffix(kZipSuffix.size());
    return std::string(file_name);
}

// The archives of one release, in asset order; nothing when the assets are malformed.
std::optional<std::vector<Archive>> ReadArchives(const std::optional<element>& value) {
    simdjson::dom::array assets;
    if (!value || value->get_array().get(assets) != simdjson::SUCCESS) return std::nullopt;
    std::vector<Archive> archives;
    for (const element asset : assets) {
        simdjson::dom::object fields;
        if (asset.get_object().get(fields) != simdjson::SUCCESS) return std::nullopt;
        const auto [address_value, digest] = LastValues(fields, kAssetKeys);
        std::string_view address;
        if (!address_value || address_value->get_string().get(address) != simdjson::SUCCESS) return std::nullopt;
        if (auto name = ArchiveName(address)) archives.push_back({std::move(*name), std::string(address), PublishedDigest(digest)});
    }
    return archives;
}

// Whether the text has the release list's form: a JSON array, empty or led by a release (an
// object with a text "tag_name"). An array of anything else, nested arrays say, is no release
// list that lists nothing, but one that is damaged.
bool ReadReleases(FirmwareCatalogue& catalogue, std::string_view json_text, bool padded) {
    simdjson::dom::parser parser;
    simdjson::dom::array releases;
    if (ParseJson(parser, json_text, padded).get_array().get(releases) != simdjson::SUCCESS) return false;
    bool first = true;
    for (const element release : releases) {
        simdjson::dom::object fields;
        if (release.get_object().get(fields) != simdjson::SUCCESS) return !first;
        const auto [tag, assets] = LastValues(fields, kReleaseKeys);
        std::string_view tag_text;
        if (!tag || tag->get_string().get(tag_text) != simdjson::SUCCESS) return !first;
        first = false;
        const std::string tag_key(tag_text);

        const auto archives = ReadArchives(assets);
        catalogue.version_list.push_back(tag_key);
        auto& links = catalogue.firmware_link_list[tag_key];
        links.clear();
        // Digests follow the addresses: a tag given again drops those of its earlier release,
        // and of two archives of one name the later one's counts, digest or none.
        std::map<std::string, std::string> digests;
        std::vector<std::string> names{"Choose a VTX"};
        if (archives) {
            for (const auto& archive : *archives) {
                names.push_back(archive.name);
                links[archive.name] = archive.address;
                if (archive.digest) {
                    digests[archive.name] = *archive.digest;
                } else {
                    digests.erase(archive.name);
                }
            }
        }
        catalogue.firmware_digest_list.erase(tag_key);
        if (!digests.empty()) catalogue.firmware_digest_list.emplace(tag_key, std::move(digests));
        catalogue.vtx_name_list.push_back(std::move(names));
        if (!archives) return true;
    }
    return true;
}

// A file read with the parser's padding to spare, unless it grew while it was read.
bool ReadReleaseFile(FirmwareCatalogue& catalogue, const std::optional<std::string>& text) {
    return text && ReadReleases(catalogue, *text, text->capacity() - text->size() >= simdjson::SIMDJSON_PADDING);
}

}  // namespace

bool ParseReleaseText(FirmwareCatalogue& catalogue, std::string_view json_text) {
    return ReadReleases(catalogue, json_text, false);
}

bool ParseReleaseFile(FirmwareCatalogue& catalogue, const std::filesystem::path& path) {
    return ReadReleaseFile(catalogue, ReadWholeFile(path, simdjson::SIMDJSON_PADDING));
}

bool ParseReleaseInfo(FirmwareCatalogue& catalogue) {
    const auto text = StoredCatalogueFile("releases.json", simdjson::SIMDJSON_PADDING);
    return !text || ReadReleaseFile(catalogue, text);
}
