#include "Archive.h"

#include <zip.h>

#include <array>
#include <fstream>
#include <memory>
#include <system_error>

#include "WholeFile.h"

namespace {

struct ArchiveCloser {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct SourceFreer {
    void operator()(zip_source_t* source) const { zip_source_free(source); }
};
struct MemberCloser {
    void operator()(zip_file_t* member) const { zip_fclose(member); }
};
using ArchivePtr = std::unique_ptr<zip_t, ArchiveCloser>;
using MemberPtr = std::unique_ptr<zip_file_t, MemberCloser>;

constexpr std::size_t kChunk = 64 * 1024;

bool is_separator(char c) { return c == '/' || c == '\\'; }

// The archive is read from memory: a member may carry the archive's own file name, and writing
// it must not cut the ground from under the members still to come.
ArchivePtr open_archive(const std::string& bytes) {
    zip_error_t error;
    zip_error_init(&error);
    std::unique_ptr<zip_source_t, SourceFreer> source(
        zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error));
    ArchivePtr archive;
    if (source) {
        archive.reset(zip_open_from_source(source.get(), ZIP_RDONLY | ZIP_CHECKCONS, &error));
        if (archive) static_cast<void>(source.release());  // the archive owns it now
    }
    zip_error_fini(&error);
    return archive;
}

std::filesystem::path native_path(const std::filesystem::path& folder, const std::string& relative) {
    return folder / std::filesystem::path(std::u8string(relative.begin(), relative.end()));
}

// Copies one member byte for byte; a file left incomplete by a failed read or write is removed.
bool write_member(zip_t* archive, zip_uint64_t index, const std::filesystem::path& target) {
    MemberPtr member(zip_fopen_index(archive, index, 0));
    if (!member) return false;
    std::error_code error;
    std::filesystem::create_directories(target.parent_path(), error);
    if (error) return false;
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (!out) return false;  // for instance a folder of that name
    bool complete = false;
    std::array<char, kChunk> chunk;
    while (out) {
        const zip_int64_t got = zip_fread(member.get(), chunk.data(), chunk.size());
        if (got <= 0) {
            complete = got == 0;  // -1: a read or checksum failure
            break;
        }
        out.write(chunk.data(), static_cast<std::streamsize>(got));
    }
    out.close();
    complete = complete && !out.fail();
    if (!complete) std::filesystem::remove(target, error);
    return complete;
}

}  // namespace

std::optional<std::string> member_target(std::string_view name) {
    if (name.empty() || is_separator(name.front()) || is_separator(name.back())) return std::nullopt;
    if (name.find(':') != std::string_view::npos) return std::nullopt;
    std::string target;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = start;
        while (end < name.size() && !is_separator(name[end])) ++end;
        const std::string_view part = name.substr(start, end - start);
        if (part == "..") return std::nullopt;
        if (!part.empty() && part != ".") {
            if (!target.empty()) target += '/';
            target += part;
        }
        start = end + 1;
    }
    if (target.empty()) return std::nullopt;
    return target;
}

std::optional<std::string> unpack_archive(const std::filesystem::path& archive_path,
                                          const std::filesystem::path& folder) {
    const std::optional<std::string> bytes = ReadWholeFile(archive_path.string());
    if (!bytes) return std::nullopt;
    const ArchivePtr archive = open_archive(*bytes);
    if (!archive) return std::nullopt;
    std::optional<std::string> last_written;
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        const char* name = zip_get_name(archive.get(), index, ZIP_FL_ENC_GUESS);
        if (name == nullptr) continue;
        const std::optional<std::string> target = member_target(name);
        if (!target) continue;
        if (write_member(archive.get(), index, native_path(folder, *target))) last_written = target;
    }
    return last_written;
}
