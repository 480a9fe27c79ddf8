// The commands of the command line. Each returns the process's exit code (Session.h) and reports
// on standard error; results go to standard output.
#pragma once

#include "Session.h"

// FlashCommands.cpp: the programmer record and its worker, as the window drives them.
int probe_command(const Options& options);
int read_command(const Options& options);
int update_command(const Options& options);
int restore_command(const Options& options);

// NetworkCommands.cpp, or OfflineCommands.cpp in a build without the network parts: the
// catalogue and the download worker.
int releases_command(const Options& options);
int download_command(const Options& options);
