// The options that name the adapter a program drives and set up its library, the same for every
// command of nimbrel and for the window's command line.
#pragma once

#include <CLI/CLI.hpp>

#include "AdapterChoice.h"

// --library, --port and --baud: the library and what it is told before it looks for adapters.
void add_library_options(CLI::App* command, AdapterChoice& choice);
// Those, --adapter and --spi-clock: one adapter of the library.
void add_adapter_options(CLI::App* command, AdapterChoice& choice);
// After parsing: --library's NAME as the installed library's file, a PATH made absolute against
// the folder the program started in (the working folder may be another one).
void settle_adapter_choice(AdapterChoice& choice);
