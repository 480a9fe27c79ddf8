#include "user_folder.h"

#include <fstream>
#include <string_view>

#include "dll_readme.h"

namespace fs = std::filesystem;

bool make_user_folder(const fs::path& folder) {
    std::error_code error;
    fs::create_directories(folder / "dll", error);
    const fs::path note = folder / "dll" / "README.txt";
    if (!fs::exists(note, error)) {
        // Text mode: Windows' line ends, which Notepad before Windows 10 1809 needs.
        std::ofstream(note) << std::string_view(kDllReadme);
    }
    return fs::is_directory(folder, error);
}
