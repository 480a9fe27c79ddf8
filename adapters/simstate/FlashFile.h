// sim-flash.bin: the flash content on disk, kept equal to the model's array so that another
// process (a test, an inspecting user) can read what the programmer wrote.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "SpiFlash.h"

namespace simstate {

class FlashFile {
public:
    // Opens the file, creating it when missing.
    explicit FlashFile(const std::filesystem::path& path);
    ~FlashFile();
    FlashFile(const FlashFile&) = delete;
    FlashFile& operator=(const FlashFile&) = delete;

    // Takes the file's bytes into memory (which arrives erased and sized for the part), then
    // makes the file exactly the part's size: erased bytes appended, anything beyond cut off.
    void load(std::vector<uint8_t>& memory);
    // Writes one changed span in place; an update makes hundreds, each a page or a block.
    void write(const std::vector<uint8_t>& memory, flashmodel::Range range);
    // The part changed size: the file follows, its common part kept.
    void fit(const std::vector<uint8_t>& memory);

private:
    void report(const char* what) const;

    std::filesystem::path path_;
    int fd_ = -1;
};

}  // namespace simstate
