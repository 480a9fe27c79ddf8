// The commands of the command line. Each returns the process's exit status (Session.h) through
// its Report, reports its errors on standard error, and says its results through the Report.
#pragma once

#include <cstddef>

#include "Report.h"
#include "Session.h"

// What `read --all` saves: the whole W25Q80, 8 Mbit. restore takes such a file too, and writes back
// its first kBackupSize bytes.
inline constexpr std::size_t kFlashSize = 1 << 20;

// FlashCommands.cpp: the programmer record and its worker, as the window drives them.
int probe_command(const Options& options, Report& report);
int read_command(const Options& options, Report& report);
int update_command(const Options& options, Report& report);
int verify_command(const Options& options, Report& report);
int restore_command(const Options& options, Report& report);
int unprotect_command(const Options& options, Report& report);

// AdaptersCommand.cpp: every adapter of the library, each probed unless another process holds it.
int adapters_command(const Options& options, Report& report);

// NetworkCommands.cpp: the catalogue and the download worker.
int releases_command(const Options& options, Report& report);
int download_command(const Options& options, Report& report);
