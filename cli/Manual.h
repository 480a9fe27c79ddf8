// The manual page of nimbrel, made from the same commands and options that parse the command line,
// so the two cannot drift apart; and the footer of --help, which lists the examples and the exit
// statuses the manual lists.
#pragma once

#include <CLI/CLI.hpp>

#include <string>

// The footer of the top-level --help: examples, one per line, and the exit statuses.
std::string manual_footer();
// The whole page in roff (man(7)), for `nimbrel --manual`.
std::string manual_page(const CLI::App& app);
