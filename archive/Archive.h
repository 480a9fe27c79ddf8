// Unpacking of a downloaded firmware archive into the transit folder; no window code here.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// Where a member of this name is written, relative to the folder and '/'-separated; nothing when
// it is not written: absolute names, drive letters and any other colon, parent-folder
// components, folder entries, names with no file part. A backslash separates folders too,
// whatever the platform, since archives made on Windows may use it.
std::optional<std::string> member_target(std::string_view name);

// Writes every member of the zip archive at `archive`, in archive order, into `folder`, creating
// the sub-folders a member needs. Returns the relative name of the last member written; nothing
// when the file is no zip archive, holds more than 1000 members, or no member was written.
// Members whose stored names hold a control character (a line break, an escape) are not written,
// nor those member_target() refuses.
//
// Members are streamed to disk in chunks and their size is counted as they unpack, whatever
// their headers claim: a member that would pass 16 MiB is not written, nor one that would take
// the archive past 64 MiB, after which nothing more of that archive is unpacked. A member whose
// data fails to read, fails its checksum or differs in size from its header is not written
// either, nor one whose target an earlier member of the archive was written to, nor one that
// would go through a link among the sub-folders. Each member goes into a new file renamed over
// its target once complete: nothing of a member that is not written is left on disk, and no link
// at a target is written through. The log gets a line for every member (written, or skipped and
// why) and one naming the firmware.
std::optional<std::string> unpack_archive(const std::filesystem::path& archive,
                                          const std::filesystem::path& folder);
