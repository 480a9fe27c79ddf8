// Which adapter a front end drives and how its library is set up: the same for nimbrel's options
// and the window's command line.
#pragma once

#include <string>
#include <vector>

struct AdapterChoice {
    std::string library;  // a file, absolute; empty: ./dll/CH341DLL.DLL of the working folder
    int index = 0;        // the adapter's index in its library
    std::string port;     // a serial programmer's port; empty: every port is looked at
    long baud = 0;        // its baud rate; 0: the library's own
    double spi_clock_mhz = 0;  // a fixed SPI clock; 0: the fastest the adapter and the clip carry

    // What the library is told before it opens anything: NimbrelConfigure's "key=value" lines,
    // "" when nothing was chosen.
    std::string settings() const;
    // The options of nimbrel that name this adapter, for a command another process runs on it:
    // --adapter N, and --library, --port and --baud where they were chosen.
    std::vector<std::string> naming_options() const;
};
