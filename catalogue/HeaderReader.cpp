// The VTX header file: the firmware's C header whose marker blocks set VTX_ID per model macro.
#include <algorithm>
#include <limits>

#include "LocalFiles.h"
#include "Readers.h"
#include "WholeFile.h"

namespace {

constexpr std::string_view kStartMarker = "/* define VTX ID start */";
constexpr std::string_view kEndMarker = "/* define VTX ID end */";
// The fallback branch of the header's #if chain sets this id and names no model.
constexpr std::string_view kNoModelId = "0x00";

struct HeaderModels {
    std::vector<std::string> names;
    std::vector<int> ids;
};

// Splits at CR LF, LF and a lone CR alike: headers arrive with whatever line ends their
// author's editor wrote.
std::vector<std::string_view> SplitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find_first_of("\r\n", start);
        if (end == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1);
    }
    return lines;
}

std::vector<std::string_view> SplitWords(std::string_view line) {
    std::vector<std::string_view> words;
    size_t start = line.find_first_not_of(" \t");
    while (start != std::string_view::npos) {
        const size_t end = line.find_first_of(" \t", start);
        words.push_back(line.substr(start, end == std::string_view::npos ? end : end - start));
        start = line.find_first_not_of(" \t", end);
    }
    return words;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The value of an id word; nothing when it is no hexadecimal number. A number too large for an
// int stays at the int's largest value: like any id above 255 it is written into the flash as
// 0xFF, and the model keeps its place in the map instead of emptying the whole map.
std::optional<int> ParseId(std::string_view word) {
    if (word.starts_with("0x")) word.remove_prefix(2);
    if (word.empty()) return std::nullopt;
    constexpr int kLargest = std::numeric_limits<int>::max();
    int value = 0;
    for (char c : word) {
        const int digit = HexDigit(c);
        if (digit < 0) return std::nullopt;
        value = value > (kLargest - digit) / 16 ? kLargest : value * 16 + digit;
    }
    return value;
}

std::string Lowered(std::string_view word) {
    std::string lowered(word);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
    return lowered;
}

// Takes the names and ids of one block line; false on a keyword without a next word or an id
// word that is no number.
bool ReadBlockLine(std::string_view line, HeaderModels& models) {
    const auto words = SplitWords(line);
    for (size_t i = 0; i < words.size(); ++i) {
        if (words[i] != "defined" && words[i] != "VTX_ID") continue;
        if (i + 1 == words.size()) return false;
        const std::string_view next = words[i + 1];
        if (words[i] == "defined") {
            models.names.push_back(Lowered(next));
        } else if (next != kNoModelId) {
            const auto id = ParseId(next);
            if (!id) return false;
            models.ids.push_back(*id);
        }
    }
    return true;
}

}  // namespace

bool ParseCommonText(FirmwareCatalogue& catalogue, std::string_view header_text) {
    HeaderModels models;
    bool inside_block = false;
    bool marked = false;
    bool complete = true;
    for (const auto line : SplitLines(header_text)) {
        if (inside_block && !ReadBlockLine(line, models)) {
            complete = false;
            break;
        }
        if (line == kStartMarker) {
            inside_block = true;
            marked = true;
        } else if (line == kEndMarker) {
            inside_block = false;
        }
    }

    auto& header_list = catalogue.vtx_name_list.front();
    header_list.insert(header_list.end(), models.names.begin(), models.names.end());
    if (!complete) return marked;

    // Names and ids pair up by rank, the way the header's #if / #define lines alternate.
    const size_t pairs = std::min(models.names.size(), models.ids.size());
    for (size_t n = 0; n < pairs; ++n) catalogue.vtx_id_list.set(models.names[n], models.ids[n]);
    if (models.ids.size() < models.names.size()) return marked;
    // std::string orders by unsigned character codes, so digits sort before "_" and "_" before letters.
    std::sort(header_list.begin() + 1, header_list.end());
    return marked;
}

bool ParseCommonFile(FirmwareCatalogue& catalogue, const std::filesystem::path& path) {
    const auto text = ReadWholeFile(path);
    return text && ParseCommonText(catalogue, *text);
}

void ParseCommonInfo(FirmwareCatalogue& catalogue) {
    if (const auto text = StoredCatalogueFile("common")) ParseCommonText(catalogue, *text);
}
