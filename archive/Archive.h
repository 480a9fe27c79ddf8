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
// when the file is no zip archive or no member was written.
std::optional<std::string> unpack_archive(const std::filesystem::path& archive,
                                          const std::filesystem::path& folder);
