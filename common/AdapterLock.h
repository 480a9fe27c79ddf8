// One process at a time drives an adapter, whatever its user, session, environment or working
// folder: two programs interleaving their SPI frames would read a backup in the middle of
// another's write, or write over each other. Each adapter has one lock on the machine, named after
// the adapter itself (its USB place, its serial port, a simulated adapter's state folder), never
// after the working folder or the library's file (every working folder has its own copy of the
// library), nor after anything a user's environment chooses ($XDG_RUNTIME_DIR, the user id).
//
// Linux: an exclusive flock on nimbrel-<id>.lock in the adapter's own folder when it has one (a
// simulated adapter's state folder: that folder is the adapter, and every process that drives it
// reaches it whoever it is), else in /run/lock, which every user and session of the machine
// shares. Windows: a named mutex in the machine's namespace, Global\nimbrel-adapter-<id> (with the
// digest of the adapter's folder when it has one). Either way the system lets go when the process
// ends, however it ends, so a file left behind never blocks anyone. The holder leaves its program,
// process id, working folder and the time it took the lock for the others to name it by.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

class AdapterLock {
public:
    // Which lock an adapter has: `id`, made of a file name's letters (no separator), in the
    // adapter's own `folder` when it has one, else (empty) in the place the machine shares.
    struct Name {
        std::string id;
        std::filesystem::path folder;
        bool operator==(const Name&) const = default;
        // One text for the adapter, the same in every process and file-name safe: the id, and
        // the digest of the folder when there is one ("sim-0-1f2e3d4c5b6a7988").
        std::string key() const;
    };

    // Why a lock was not taken: `held`, with the holder's own words in `text` (escaped; where the
    // holder's words cannot be trusted, its program and process id as the system tells them);
    // else `text` says why the lock could not be opened.
    struct Refusal {
        bool held = false;
        std::string text;
    };

    // Where the lock lives: its file on Linux, its mutex on Windows.
    static std::string place(const Name& name);
    // Takes the lock without waiting.
    static std::unique_ptr<AdapterLock> try_take(const Name& name, Refusal& refusal);
    ~AdapterLock();
    AdapterLock(const AdapterLock&) = delete;
    AdapterLock& operator=(const AdapterLock&) = delete;

    const Name& name() const { return name_; }

private:
    struct Handle;
    AdapterLock(Name name, std::unique_ptr<Handle> handle);
    Name name_;
    std::unique_ptr<Handle> handle_;
};
