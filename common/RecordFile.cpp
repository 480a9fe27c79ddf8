#include "RecordFile.h"

#include <algorithm>

#include "ReplacingFile.h"
#include "WholeFile.h"

namespace {

std::string escaped_value(std::string_view value) {
    std::string out;
    for (const char c : value) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else {
            out += c;
        }
    }
    return out;
}

std::string unescaped_value(std::string_view value) {
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\' || i + 1 == value.size()) {
            out += value[i];
            continue;
        }
        const char next = value[++i];
        out += next == 'n' ? '\n' : next == 'r' ? '\r' : next;
    }
    return out;
}

}  // namespace

std::string Record::value(std::string_view key) const {
    for (const auto& [name, value] : entries_) {
        if (name == key) return value;
    }
    return {};
}

bool Record::store(const std::filesystem::path& path, const std::string& comment, std::string& error) const {
    std::string text = "# " + comment + "\n";
    for (const auto& [key, value] : entries_) text += key + "=" + escaped_value(value) + "\n";
    ReplacingFile file(path);
    if (file.write(text.data(), text.size()) && file.commit()) return true;
    error = file.error();
    return false;
}

std::optional<Record> Record::load(const std::filesystem::path& path) {
    const auto text = ReadWholeFile(path);
    if (!text) return std::nullopt;
    Record record;
    for (size_t at = 0; at < text->size();) {
        const size_t end = std::min(text->find('\n', at), text->size());
        const std::string_view line = std::string_view(*text).substr(at, end - at);
        const size_t equals = line.find('=');
        if (!line.starts_with('#') && equals != std::string_view::npos && equals > 0)
            record.add(std::string(line.substr(0, equals)), unescaped_value(line.substr(equals + 1)));
        at = end + 1;
    }
    return record;
}
