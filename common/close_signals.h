// Stop requests from outside: Ctrl+C, a polite kill, a terminal or ssh session that went away
// (SIGINT, SIGTERM, SIGHUP, SIGQUIT), and on Windows Ctrl+C, Ctrl+Break and closing the console.
// They end the program the way closing the window does, so an update in progress runs to its
// end instead of leaving a half-written flash. A closed pipe on standard error (SIGPIPE) is no
// reason to stop at all: the write fails and the program goes on.
#pragma once

// Installs the handlers; they only note the request, which the window's poll or the command line
// then acts on.
void install_close_signals();
// True once after a request arrived: the caller takes the request.
bool take_close_request();
// Whether a request has arrived and not been taken yet.
bool close_requested();
// While the flash is being changed a request cannot be acted on: with a notice set, a request
// that arrives writes it to standard error at once, so the operator knows the stop was heard.
// nullptr clears it. The text must outlive its use (a literal).
void announce_held_close_requests(const char* notice);
