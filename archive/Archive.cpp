#include "Archive.h"

#include <zip.h>

#include <array>
#include <cstdint>
#include <memory>
#include <set>
#include <system_error>

#include "Escape.h"
#include "Log.h"
#include "ReplacingFile.h"
#include "WholeFile.h"
#include "platform.h"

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
// The sizes count bytes, and an archive of empty members costs none: a million of them would
// still make a million files. A firmware archive holds a handful.
constexpr zip_int64_t kMemberCountLimit = 1000;

bool is_separator(char c) { return c == '/' || c == '\\'; }

unsigned long long mib(std::uint64_t bytes) { return static_cast<unsigned long long>(bytes >> 20); }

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

// Makes the folders of `target` below `folder` one by one. A link among them, there before the
// archive came (no member makes one), would lead the member out of the folder.
bool make_folders(const fs::path& folder, const std::string& target, std::string& why) {
    fs::path at = folder;
    for (const fs::path& part : native_path({}, target).parent_path()) {
        at /= part;
        std::error_code error;
        const fs::file_status status = fs::symlink_status(at, error);
        if (fs::is_symlink(status)) {
            why = platform::utf8_of(at) + " is a link";
            return false;
        }
        if (fs::is_directory(status)) continue;
        if (!fs::create_directory(at, error)) {
            why = error ? error.message() : platform::utf8_of(at) + " is no folder";
            return false;
        }
    }
    return true;
}

// Copies one member in chunks and counts what it unpacks: the sizes in its headers are the
// archive's word alone, so no limit relies on them, and a count that ends up differing from
// them marks the member as damaged. A chunk that would take the member past its limit or the
// archive past `room` is not written. The member goes into a new file that takes the target's
// place only once all of it is there and right: a member that fails leaves nothing and changes
// nothing, and a link at the target is replaced, not written through.
Copy write_member(zip_t* archive, zip_uint64_t index, const fs::path& folder, const std::string& target,
                  std::uint64_t room) {
    Copy copy;
    MemberPtr member(zip_fopen_index(archive, index, 0));
    if (!member) return {Outcome::read_failed, 0, zip_strerror(archive)};
    if (!make_folders(folder, target, copy.why)) return {Outcome::cannot_write, 0, copy.why};
    ReplacingFile out(native_path(folder, target));
    if (!out.good()) return {Outcome::cannot_write, 0, out.error()};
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
        if (!out.write(chunk.data(), static_cast<std::size_t>(got))) {
            copy.outcome = Outcome::cannot_write;
            copy.why = out.error();
            break;
        }
        copy.bytes += size;
    }
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (copy.outcome == Outcome::written && zip_stat_index(archive, index, 0, &stat) == 0 &&
        (stat.valid & ZIP_STAT_SIZE) != 0 && stat.size != copy.bytes) {
        copy.outcome = Outcome::read_failed;
        copy.why = "its header gives " + std::to_string(stat.size) + " bytes, its data " + std::to_string(copy.bytes);
    }
    if (copy.outcome == Outcome::written && !out.commit()) {
        copy.outcome = Outcome::cannot_write;
        copy.why = out.error();
    }
    return copy;
}

void log_copy(const std::string& name, const std::string& target, const Copy& copy) {
    const char* shown = name.c_str();
    switch (copy.outcome) {
        case Outcome::written:
            log_info("archive: member \"%s\": written as %s, %llu bytes", shown, target.c_str(),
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
            log_warn("archive: member \"%s\": skipped, cannot write %s (%s)", shown, target.c_str(),
                     copy.why.c_str());
            break;
    }
}

// What unpacking one archive has come to so far.
struct Unpacking {
    // What a refused member put on disk counts against the archive as well: it cost the disk
    // and the time all the same, and an archive of many oversized members would otherwise take
    // 16 MiB of work each, without end.
    std::uint64_t room = kArchiveLimit;
    // Once the archive's limit turned a member away, the members after it are not unpacked, not
    // even one small enough for the few bytes left: an archive that came this far is no
    // firmware package, and stopping keeps its cost at the limit however many members follow.
    bool full = false;
    // Targets written from this archive: a later member whose name leads to one of them ("./fw.bin"
    // after "fw.bin") is passed over, so the firmware is the member that was written under it.
    std::set<std::string> written;
    std::optional<std::string> last_written;
};

void unpack_member(zip_t* archive, zip_uint64_t index, const fs::path& folder, Unpacking& unpacking) {
    const char* name = zip_get_name(archive, index, ZIP_FL_ENC_GUESS);
    if (name == nullptr) {
        log_warn("archive: member %llu: skipped, its name cannot be read", static_cast<unsigned long long>(index));
        return;
    }
    const std::string shown = name;
    if (unpacking.full) {
        log_copy(shown, {}, Copy{Outcome::archive_full, 0, {}});
        return;
    }
    if (!shown.empty() && is_separator(shown.back())) {
        log_info("archive: member \"%s\": skipped, folder entry", shown.c_str());
        return;
    }
    // Control characters are looked for in the name as stored: read as code page 437, as a name
    // not marked UTF-8 is, an escape byte would become a harmless-looking arrow.
    const char* stored = zip_get_name(archive, index, ZIP_FL_ENC_RAW);
    const std::optional<std::string> target = member_target(shown);
    if (!target || stored == nullptr || has_control_character(stored)) {
        log_warn("archive: member \"%s\": skipped, unsafe name", stored != nullptr ? stored : shown.c_str());
        return;
    }
    if (unpacking.written.contains(*target)) {
        log_warn("archive: member \"%s\": skipped, %s was written from an earlier member", shown.c_str(), target->c_str());
        return;
    }
    const Copy copy = write_member(archive, index, folder, *target, unpacking.room);
    log_copy(shown, *target, copy);
    unpacking.room -= copy.bytes;
    if (copy.outcome == Outcome::written) {
        unpacking.written.insert(*target);
        unpacking.last_written = target;
    }
    if (copy.outcome == Outcome::archive_full) unpacking.full = true;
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
    const std::string shown_path = platform::utf8_of(archive_path);
    const std::optional<std::string> bytes = ReadWholeFile(archive_path);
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
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    if (count > kMemberCountLimit) {
        log_warn("archive: %s has %lld members, more than the %lld a firmware archive may have; nothing unpacked",
                 shown_path.c_str(), static_cast<long long>(count), static_cast<long long>(kMemberCountLimit));
        return std::nullopt;
    }
    Unpacking unpacking;
    for (zip_int64_t i = 0; i < count; ++i) unpack_member(archive.get(), static_cast<zip_uint64_t>(i), folder, unpacking);
    if (unpacking.last_written) {
        log_info("archive: the firmware is %s", unpacking.last_written->c_str());
    } else {
        log_warn("archive: %s: no member written", shown_path.c_str());
    }
    return unpacking.last_written;
}
