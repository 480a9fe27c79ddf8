#include "AdapterOptions.h"

#include <charconv>
#include <cmath>
#include <filesystem>

#include "AdapterLibrary.h"
#include "ch341_api.h"
#include "platform.h"

namespace {

// The fastest SPI clock an adapter of ours offers is the CH347's 60 MHz.
constexpr double kFastestClockMhz = 60;
// From 300 baud, the slowest UART anyone still builds a programmer for, to 12 Mbaud.
constexpr long kSlowestBaud = 300;
constexpr long kFastestBaud = 12'000'000;

}  // namespace

const char* library_option_text(Platform platform) {
    return platform == Platform::windows
               ? "The adapter library to use instead of the maker's in .\\dll\\: serprog for a serprog board (serprog.dll "
                 "beside the program), or a file's PATH."
               : "The adapter library to use instead of ./dll/CH341DLL.DLL: ch341a, ch347, sim or serprog for one "
                 "installed with the program (libch341usb.so, libch347usb.so, libch341sim.so, libserprog.so), or a "
                 "file's PATH.";
}

CLI::Validator finite_number(bool (*fits)(double), std::string refusal) {
    return CLI::Validator(
        [fits, refusal](std::string& text) {
            double value = 0;
            const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
            const bool number = error == std::errc() && end == text.data() + text.size();
            return number && std::isfinite(value) && fits(value) ? std::string() : refusal + text;
        },
        "");
}

void add_library_options(CLI::App* command, AdapterChoice& choice) {
    command
        ->add_option("--library", choice.library, library_option_text(kThisPlatform))
        ->type_name("NAME|PATH");
    command->add_option("--port", choice.port, "A serial programmer's port (/dev/ttyACM0, COM5) instead of every port.")
        ->type_name("PATH");
    command->add_option("--baud", choice.baud, "The serial port's baud rate, for a programmer behind a real UART.")
        ->check(CLI::Range(kSlowestBaud, kFastestBaud))
        ->type_name("N");
}

void add_adapter_options(CLI::App* command, AdapterChoice& choice) {
    add_library_options(command, choice);
    command->add_option("--adapter", choice.index,
                        "The adapter's index in its library, 0 to 15 (default 0): nimbrel adapters lists them.")
        ->check(CLI::Range(0, static_cast<int>(kMostAdapters) - 1))
        ->type_name("N");
    command->add_option("--spi-clock", choice.spi_clock_mhz,
                        "Run the SPI bus at MHZ (or the adapter's fastest clock below it) and stay there, instead of "
                        "the fastest clock that reads alike.")
        ->check(finite_number([](double mhz) { return mhz > 0 && mhz <= kFastestClockMhz; },
                              "not a clock of more than 0 and at most 60 MHz: "))
        ->type_name("MHZ");
}

void settle_adapter_choice(AdapterChoice& choice) {
    if (choice.library.empty()) return;
    if (const auto installed = installed_library(choice.library)) {
        choice.library = platform::utf8_of(*installed);
        return;
    }
    choice.library = platform::utf8_of(std::filesystem::absolute(platform::path_from_utf8(choice.library)));
}
