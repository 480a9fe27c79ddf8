// Ctrl+C and a polite kill (SIGINT, SIGTERM) end the program the way closing the window does, so
// an update in progress runs to its end instead of leaving a half-written flash. The command line
// takes them the same way while it changes the flash.
#pragma once

// Installs the handlers; they only note the request, which the poll then acts on.
void install_close_signals();
// True once after a signal arrived: the caller takes the request.
bool take_close_request();
