// A temporary working folder laid out as the program expects it, with the simulated adapter
// copied to ./dll/CH341DLL.DLL and its state folder (CH341SIM_DIR) inside, which holds the
// adapters' locks too: the chip models of two tests at the same USB places are two adapters. The
// process works in that folder while the object lives.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// A fresh folder below the system's temporary folder, removed with everything in it.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

class SimWorkdir {
public:
    // with_library false: the folder has no ./dll/CH341DLL.DLL at all.
    explicit SimWorkdir(bool with_library = true);
    ~SimWorkdir();
    SimWorkdir(const SimWorkdir&) = delete;
    SimWorkdir& operator=(const SimWorkdir&) = delete;

    const std::filesystem::path& path() const { return root_.path(); }
    std::filesystem::path state_dir() const { return path() / "sim"; }

    // Copies `library`, the simulated adapter when none is named, to ./dll/CH341DLL.DLL, as an
    // operator puts a library in place.
    void put_library(const std::filesystem::path& library = {}) const;
    // Replaces sim.conf; the adapter sees the new keys at its next call.
    void write_conf(const std::string& text) const;
    // sim-flash.bin as it stands now (empty when the adapter has not made it yet).
    std::vector<uint8_t> flash() const;
    void write_flash(const std::vector<uint8_t>& content) const;
    // What the program has logged in this folder (./Data/Log/NimbrelProgrammer.log).
    std::string log_text() const;
    // Lines of sim-trace.log, oldest first.
    std::vector<std::string> trace() const;
    void clear_trace() const;

private:
    TempFolder root_;
    std::filesystem::path previous_cwd_;
};

// Writes a whole file; creates its parent folders.
void write_file(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> read_file(const std::filesystem::path& path);
// The same as text.
std::string file_text(const std::filesystem::path& path);
// The names in a folder, sorted; none when it cannot be read.
std::vector<std::string> folder_entries(const std::filesystem::path& folder);
