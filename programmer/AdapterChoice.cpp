/*
 * Writes the choice out as library settings or as command-line words, passing over text left empty
 * and numbers not above zero; only the words carry the index, even 0.
 */
#include "AdapterChoice.h"

#include <cmath>

std::string AdapterChoice::settings() const {
    std::string lines;
    if (!port.empty()) lines += "port=" + port + "\n";
    if (baud > 0) lines += "baud=" + std::to_string(baud) + "\n";
    // Rounded, since cutting a product just under a whole hertz would lose one; 1.5 gives 1500000.
    if (spi_clock_mhz > 0) lines += "spi_clock_hz=" + std::to_string(std::llround(spi_clock_mhz * 1e6)) + "\n";
    return lines;
}

std::vector<std::string> AdapterChoice::naming_options() const {
    std::vector<std::string> words = {"--adapter", std::to_string(index)};
    if (!library.empty()) words.insert(words.end(), {"--library", library});
    if (!port.empty()) words.insert(words.end(), {"--port", port});
    if (baud > 0) words.insert(words.end(), {"--baud", std::to_string(baud)});
    return words;
}
