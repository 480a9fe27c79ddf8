#include "AdapterChoice.h"

#include <cmath>

std::string AdapterChoice::settings() const {
    std::string lines;
    if (!port.empty()) lines += "port=" + port + "\n";
    if (baud > 0) lines += "baud=" + std::to_string(baud) + "\n";
    if (spi_clock_mhz > 0) lines += "spi_clock_hz=" + std::to_string(std::llround(spi_clock_mhz * 1e6)) + "\n";
    return lines;
}
