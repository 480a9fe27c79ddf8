// One process at a time drives an adapter, whatever folder it works in: two programs interleaving
// their SPI frames would read a backup in the middle of another's write, or write over each
// other. Each adapter has a lock of its own on the machine, named after the adapter itself (its
// USB place, say), never after the working folder or the library's file: every working folder
// has its own copy of the library.
//
// Linux: an flock on <name>.lock in $XDG_RUNTIME_DIR/nimbrel/, else /tmp/nimbrel-<uid>/, a folder
// of this user's alone (0700; one that is a link or belongs to another user is refused). Windows:
// a named mutex in the session's namespace, Local\nimbrel-adapter-<name>. Either way the system
// lets go when the process ends, however it ends, so no stale lock is ever left to clean up. The
// holder leaves its program, process id and working folder for the others to name it by.
#pragma once

#include <memory>
#include <string>

class AdapterLock {
public:
    // Why a lock was not taken: `held`, with the holder's own words in `text`; else `text` says
    // why the lock could not be opened.
    struct Refusal {
        bool held = false;
        std::string text;
    };

    // Where the lock of the adapter `name` lives: a file on Linux, a mutex on Windows.
    static std::string place(const std::string& name);
    // Takes the lock of the adapter `name` (a file name's letters: no separator) without waiting.
    static std::unique_ptr<AdapterLock> try_take(const std::string& name, Refusal& refusal);
    ~AdapterLock();
    AdapterLock(const AdapterLock&) = delete;
    AdapterLock& operator=(const AdapterLock&) = delete;

    const std::string& name() const { return name_; }

private:
    struct Handle;
    AdapterLock(std::string name, std::unique_ptr<Handle> handle);
    std::string name_;
    std::unique_ptr<Handle> handle_;
};
