// The commands of the command line. Each returns the process's exit code (Session.h) and reports
// on standard error; results go to standard output.
#pragma once

#include <cstddef>

#include "Session.h"

// What `read --all` saves: the whole W25Q80, 8 Mbit. restore takes such a file too, and writes back
// its first kBackupSize bytes.
inline constexpr std::size_t kFlashSize = 1 << 20;

// FlashCommands.cpp: the programmer record and its worker, as the window drives them.
int probe_command(const Options& options);
int read_command(const Options& options);
int update_command(const Options& options);
int restore_command(const Options& options);

// NetworkCommands.cpp: the catalogue and the download worker.
int releases_command(const Options& options);
int download_command(const Options& options);
