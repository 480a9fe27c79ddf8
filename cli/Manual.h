// The manual page of nimbrel, made from the same commands and options that parse the command line,
// so the two cannot drift apart; and the footer of --help, which lists the examples and the exit
// statuses the manual lists. Both name the stop requests, the folders and where the manual is
// of one platform: the one the program runs on for --help; the Windows packages carry a page
// made for Windows on Linux, where the manual pages are made.
#pragma once

#include <CLI/CLI.hpp>

#include <optional>
#include <string>

#include "platform.h"

// `text` as the platform writes the working folder's files in it: on Windows with backslashes
// (".\Data\Backup\"). The texts are written in Linux's form.
std::string platform_text(Platform platform, std::string text);
// "linux" or "windows"; nothing for any other word.
std::optional<Platform> platform_named(const std::string& name);

// The program's description: what it does, and which working folder it takes.
std::string manual_description(Platform platform);
// The footer of the top-level --help: examples, one per line, the exit statuses, and where the
// manual is.
std::string manual_footer(Platform platform);
// The whole page in roff (man(7)), for `nimbrel --manual [linux|windows]`.
std::string manual_page(const CLI::App& app, Platform platform);
