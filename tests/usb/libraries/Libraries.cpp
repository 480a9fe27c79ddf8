/*
 * Copies the library into dll of the current folder; copy_file throws if one already stands there.
 */
#include "Libraries.h"

#include <filesystem>

LibraryFolder::LibraryFolder(const Library& library) {
    std::filesystem::create_directories("dll");
    std::filesystem::copy_file(library.path, "dll/CH341DLL.DLL");
}
