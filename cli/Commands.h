// The commands of the command line. Each returns the process's exit status (Session.h) through
// its Report, reports its errors on standard error, and says its results through the Report.
#pragma once

#include <cstddef>

class ch341_class;

#include "Report.h"
#include "Session.h"

// FlashCommands.cpp: the programmer record and its worker, as the window drives them.
int probe_command(const Options& options, Report& report);
int read_command(const Options& options, Report& report);
int update_command(const Options& options, Report& report);
int verify_command(const Options& options, Report& report);
int restore_command(const Options& options, Report& report);

// ProtectionCommands.cpp: the status registers' protection, as probe shows it, and unprotect.
void report_protection(ch341_class& dev, Report& report);
int unprotect_command(const Options& options, Report& report);

// AdaptersCommand.cpp: every adapter of the library, each probed unless another process holds it.
int adapters_command(const Options& options, Report& report);

// NetworkCommands.cpp: the catalogue and the download worker.
int releases_command(const Options& options, Report& report);
int download_command(const Options& options, Report& report);
