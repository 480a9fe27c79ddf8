// One process at a time drives the adapter: two programs interleaving their SPI frames would
// read a backup in the middle of another's write, or write over each other. The lock is a file
// held with flock (LockFileEx on Windows) for as long as its owner lives; the kernel releases
// it when the process ends, however it ends, so no stale lock is ever left to clean up.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

class AdapterLock {
public:
    // The lock file below the working folder.
    static constexpr const char* kPath = "./Data/adapter.lock";

    // Takes the lock at `path` (its folder is created when missing) without waiting; on success
    // the file says who holds it. Empty when another process holds it or it cannot be taken:
    // `holder` then says which process has it, or why it failed.
    static std::unique_ptr<AdapterLock> try_take(const std::filesystem::path& path, std::string& holder);
    ~AdapterLock();
    AdapterLock(const AdapterLock&) = delete;
    AdapterLock& operator=(const AdapterLock&) = delete;

private:
    struct Handle;
    explicit AdapterLock(std::unique_ptr<Handle> handle);
    std::unique_ptr<Handle> handle_;
};
