// Writing a file without ever writing through what is already there. The bytes go into a new
// file of a name of its own in the target's folder, created exclusively, which is renamed over the
// target once it is complete: a link at the target is replaced, not followed; a reader sees the
// old file or the new one, whole; a failure or a crash leaves the old one as it was.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

class ReplacingFile {
public:
    // Creates the new file beside `target`; good() says whether that worked.
    explicit ReplacingFile(std::filesystem::path target);
    // Removes the new file unless it was committed.
    ~ReplacingFile();
    ReplacingFile(const ReplacingFile&) = delete;
    ReplacingFile& operator=(const ReplacingFile&) = delete;

    // Whether the new file was created and every write so far succeeded.
    bool good() const { return error_.empty(); }
    // Why not, naming the file.
    const std::string& error() const { return error_; }
    bool write(const void* data, std::size_t size);
    // Puts the new file's content on the disk, closes it and renames it over the target, then puts
    // the folder's entry on the disk. False on any failure: the target stays as it was, and the new
    // file goes with this object; except where only the folder's entry could not be put on the
    // disk, when the new file is in place but may not outlast a power cut.
    bool commit();
    // The same, but only where nothing is at the target yet, not even a link: false when something
    // is. A backup never takes the place of another file. Where the file system has no hard links
    // (vfat, exFAT, SMB), a rename that refuses a target that is there (Linux's renameat2) does it;
    // where it has neither (those through FUSE), a copy into a target created exclusively.
    bool commit_new();
    // The new file, to read back before it is committed.
    const std::filesystem::path& path() const { return temporary_; }

private:
    void fail(const std::string& what);
    bool finish_writing();
    // After the commit: the folder's entry on the disk, else false with the error.
    bool folder_synced();

    std::filesystem::path target_;
    std::filesystem::path temporary_;
    int fd_ = -1;
    bool committed_ = false;
    std::string error_;
};

// Makes `folder` and the folders above it that are missing, each one's entry put on the disk in
// its parent, so that a file committed below it outlasts a power cut. False with the reason in
// `error`; a folder that cannot be written (a read-only mount, one of another user) is said so.
bool make_folders_durably(const std::filesystem::path& folder, std::string& error);
