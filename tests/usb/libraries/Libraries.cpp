/*
 * Gives each new working folder its copy of the library.
 */
#include "Libraries.h"

LibraryFolder::LibraryFolder(const Library& library) { work.put_library(library.path); }
