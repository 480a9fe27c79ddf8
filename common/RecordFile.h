// A small record kept beside the program's files: "key=value" lines in the order written, the
// values escaped so that any path fits on its line (\\ for a backslash, \n and \r for line
// breaks). Written as ReplacingFile writes, so a reader finds the old record or the new one,
// whole, and a record once written outlasts a power cut.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class Record {
public:
    void add(std::string key, std::string value) { entries_.emplace_back(std::move(key), std::move(value)); }
    // The value of `key`, "" when the record has none.
    std::string value(std::string_view key) const;

    // Stores the record at `path` in place of what is there; false with the reason in `error`.
    bool store(const std::filesystem::path& path, const std::string& comment, std::string& error) const;
    // The record at `path`; nothing when no file is there. Lines that are no "key=value" are
    // passed over, so a damaged record still reads as one.
    static std::optional<Record> load(const std::filesystem::path& path);

private:
    std::vector<std::pair<std::string, std::string>> entries_;
};
