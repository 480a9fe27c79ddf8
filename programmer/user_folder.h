// The per-user working folder of the Windows programs, %LOCALAPPDATA%\NimbrelProgrammer, which
// they make when they start outside a folder of their own (the installed program from its
// Start-menu entry, nimbrel.exe in C:\): its dll\ holds the note dll\README.txt on which of the
// maker's files goes there, as the zip's dll\ does.
#pragma once

#include <filesystem>

// Makes `folder` with its dll\ and the note, where missing; false when the folder is not there
// after it (it could not be made).
bool make_user_folder(const std::filesystem::path& folder);
