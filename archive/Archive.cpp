#include "Archive.h"

#include <zip.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <memory>
#include <system_error>

#include "Log.h"
#include "WholeFile.h"

namespace fs = std::filesystem;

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
// A firmware image is at most 64 KiB and its archive carries a few notes beside it: the limits
// leave plenty of room for that, and keep a hostile archive from filling the disk.
constexpr std::uint64_t kMemberLimit = 16 << 20;
constexpr std::uint64_t kArchiveLimit = 64 << 20;

bool is_separator(char c) { return c == '/' || c == '\\'; }

unsigned long long mib(std::uint64_t bytes) { return static_cast<unsigned long long>(bytes >> 20); }

// Member names come from the archive: a line break or an escape sequence in one must not forge
// a line of the log or drive the terminal it is echoed to.
std::string printable(std::string_view name) {
    std::string shown(name);
    for (char& c : shown) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    }
    return shown;
}

// The archive is read from memory: a member may carry the archive's own file name, and writing
// it must not cut the ground from under the members still to come.
ArchivePtr open_archive(const std::string& bytes, std::string& why) {
    zip_error_t error;
    zip_error_init(&error);
    std::unique_ptr<zip_source_t, SourceFreer> source(
        zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error));
    ArchivePtr archive;
    if (source) {
        archive.reset(zip_open_from_source(source.get(), ZIP_RDONLY | ZIP_CHECKCONS, &error));
        if (archive) static_cast<void>(source.release());  // the archive owns it now
    }
    if (!archive) why = zip_error_strerror(&error);
    zip_error_fini(&error);
    return archive;
}

fs::path native_path(const fs::path& folder, const std::string& relative) {
    return folder / fs::path(std::u8string(relative.begin(), relative.end()));
}

enum class Outcome { written, too_large, archive_full, read_failed, cannot_write };

struct Copy {
    Outcome outcome = Outcome::written;
    std::uint64_t bytes = 0;  // put on disk, whether the file stays or not
    std::string why;          // for a read or write failure
};

// Copies one member in chunks and counts what it unpacks: the sizes in its headers are the
// archive's word alone, so no limit relies on them, and a count that ends up differing from
// them marks the member as damaged. A chunk that would take the member past its limit or the
// archive past `room` is not written; a file left incomplete for any reason is removed.
Copy write_member(zip_t* archive, zip_uint64_t index, const fs::path& target, std::uint64_t room) {
    Copy copy;
    MemberPtr member(zip_fopen_index(archive, index, 0));
    if (!member) return {Outcome::read_failed, 0, zip_strerror(archive)};
    std::error_code error;
    fs::create_directories(target.parent_path(), error);
    if (error) return {Outcome::cannot_write, 0, error.message()};
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (!out) return {Outcome::cannot_write, 0, "cannot create the file"};  // for instance a folder of that name
    std::array<char, kChunk> chunk;
    for (;;) {
        const zip_int64_t got = zip_fread(member.get(), chunk.data(), chunk.size());
        if (got == 0) break;
        if (got < 0) {
            copy.outcome = Outcome::read_failed;
            copy.why = zip_file_strerror(member.get());
            break;
        }
        const auto size = static_cast<std::uint64_t>(got);
        if (copy.bytes + size > kMemberLimit) {
            copy.outcome = Outcome::too_large;
            break;
        }
        if (copy.bytes + size > room) {
            copy.outcome = Outcome::archive_full;
            break;
        }
        out.write(chunk.data(), static_cast<std::streamsize>(got));
        if (!out) break;  // reported below, with a stream that failed on closing
        copy.bytes += size;
    }
    out.close();
    if (copy.outcome == Outcome::written && out.fail()) {
        copy.outcome = Outcome::cannot_write;
        copy.why = "the write failed";
    }
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (copy.outcome == Outcome::written && zip_stat_index(archive, index, 0, &stat) == 0 &&
        (stat.valid & ZIP_STAT_SIZE) != 0 && stat.size != copy.bytes) {
        copy.outcome = Outcome::read_failed;
        copy.why = "its header gives " + std::to_string(stat.size) + " bytes, its data " + std::to_string(copy.bytes);
    }
    if (copy.outcome != Outcome::written) fs::remove(target, error);
    return copy;
}

void log_copy(const std::string& name, const std::string& target, const Copy& copy) {
    const char* shown = name.c_str();
    switch (copy.outcome) {
        case Outcome::written:
            log_info("archive: member \"%s\": written as %s, %llu bytes", shown, printable(target).c_str(),
                     static_cast<unsigned long long>(copy.bytes));
            break;
        case Outcome::too_large:
            log_warn("archive: member \"%s\": skipped, larger than %llu MiB, the limit for one member", shown,
                     mib(kMemberLimit));
            break;
        case Outcome::archive_full:
            log_warn("archive: member \"%s\": skipped, the archive's limit of %llu MiB is reached", shown,
                     mib(kArchiveLimit));
            break;
        case Outcome::read_failed:
            log_warn("archive: member \"%s\": skipped, read or checksum failure (%s)", shown, copy.why.c_str());
            break;
        case Outcome::cannot_write:
            log_warn("archive: member \"%s\": skipped, cannot write %s (%s)", shown, printable(target).c_str(),
                     copy.why.c_str());
            break;
    }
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

std::optional<std::string> unpack_archive(const fs::path& archive_path, const fs::path& folder) {
    const std::string shown_path = printable(archive_path.string());
    const std::optional<std::string> bytes = ReadWholeFile(archive_path.string());
    if (!bytes) {
        log_warn("archive: cannot read %s", shown_path.c_str());
        return std::nullopt;
    }
    std::string why;
    const ArchivePtr archive = open_archive(*bytes, why);
    if (!archive) {
        log_warn("archive: %s is no zip archive (%s)", shown_path.c_str(), why.c_str());
        return std::nullopt;
    }
    std::optional<std::string> last_written;
    // What a refused member put on disk counts against the archive as well: it cost the disk
    // and the time all the same, and an archive of many oversized members would otherwise take
    // 16 MiB of work each, without end.
    std::uint64_t room = kArchiveLimit;
    // Once the archive's limit turned a member away, the members after it are not unpacked, not
    // even one small enough for the few bytes left: an archive that came this far is no
    // firmware package, and stopping keeps its cost at the limit however many members follow.
    bool full = false;
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        const char* name = zip_get_name(archive.get(), index, ZIP_FL_ENC_GUESS);
        if (name == nullptr) {
            log_warn("archive: member %lld: skipped, its name cannot be read", static_cast<long long>(i));
            continue;
        }
        const std::string shown = printable(name);
        if (full) {
            log_copy(shown, {}, Copy{Outcome::archive_full, 0, {}});
            continue;
        }
        const std::string_view view(name);
        if (!view.empty() && is_separator(view.back())) {
            log_info("archive: member \"%s\": skipped, folder entry", shown.c_str());
            continue;
        }
        const std::optional<std::string> target = member_target(view);
        if (!target) {
            log_warn("archive: member \"%s\": skipped, unsafe name", shown.c_str());
            continue;
        }
        const Copy copy = write_member(archive.get(), index, native_path(folder, *target), room);
        log_copy(shown, *target, copy);
        room -= copy.bytes;
        if (copy.outcome == Outcome::written) last_written = target;
        if (copy.outcome == Outcome::archive_full) full = true;
    }
    if (last_written) {
        log_info("archive: the firmware is %s", printable(*last_written).c_str());
    } else {
        log_warn("archive: %s: no member written", shown_path.c_str());
    }
    return last_written;
}
