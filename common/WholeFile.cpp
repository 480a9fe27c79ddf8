#include "WholeFile.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>

std::optional<std::string> ReadWholeFile(const std::filesystem::path& path, size_t spare) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    // In blocks straight from the buffer: a release page runs to megabytes, and taking it a
    // character at a time cost more than parsing it. The size is only a first guess, as the
    // file may grow or shrink while it is read.
    constexpr size_t kBlock = size_t{1} << 16;
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    std::string text;
    text.reserve((ec ? kBlock : static_cast<size_t>(size) + 1) + spare);
    // The stream library reports a failed read (a folder opened as a file, an I/O fault) by
    // throwing from inside the buffer, whatever the stream's exception mask says.
    try {
        for (;;) {
            const size_t have = text.size();
            const size_t room = std::max(text.capacity() - have, kBlock);
            text.resize(have + room);
            const auto got = static_cast<size_t>(in.rdbuf()->sgetn(text.data() + have, static_cast<std::streamsize>(room)));
            text.resize(have + got);
            if (got < room) return text;
        }
    } catch (const std::ios_base::failure&) {
        return std::nullopt;
    }
}
