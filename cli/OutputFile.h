// A file the operator names for a command's result: read's FILE, download's -o FILE. read and
// update both take a file name first, so one slip would put a flash dump in place of a firmware
// file: a file that is there already is replaced only with --force, and a folder never.
#pragma once

#include <filesystem>
#include <cstddef>
#include <optional>

#include "ReplacingFile.h"

class OutputFile {
public:
    // Checks the place and creates the new file beside it, before the command reads the flash or
    // fetches anything; ready() says whether that worked (why not is reported).
    OutputFile(std::filesystem::path path, bool force);

    bool ready() const { return file_ && file_->good(); }
    // Once ready(): the bytes, renamed into place once whole; without `force` only where still
    // nothing is, so a file put there meanwhile stays. False, reported, when that fails.
    bool write(const void* data, std::size_t size);

private:
    std::filesystem::path path_;
    bool force_;
    std::optional<ReplacingFile> file_;
};
