// The options that name the adapter a program drives and set up its library, the same for every
// command of nimbrel and for the window's command line.
#pragma once

#include <CLI/CLI.hpp>

#include "AdapterChoice.h"
#include "platform.h"

// A check of a number option: a finite decimal number for which `fits` holds, else `refusal`
// followed by the text. NaN passes every comparison that a range check makes (a wait of NaN
// seconds would wait for good), so finiteness is checked first.
CLI::Validator finite_number(bool (*fits)(double), std::string refusal);

// --library's description on the platform (the manual pages of both are made anywhere).
const char* library_option_text(Platform platform);
// --library, --port and --baud: the library and what it is told before it looks for adapters.
void add_library_options(CLI::App* command, AdapterChoice& choice);
// Those, --adapter and --spi-clock: one adapter of the library.
void add_adapter_options(CLI::App* command, AdapterChoice& choice);
// After parsing: --library's NAME as the installed library's file, a PATH made absolute against
// the folder the program started in (the working folder may be another one).
void settle_adapter_choice(AdapterChoice& choice);
