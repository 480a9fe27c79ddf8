// The adapter library: binding it from a file, what it says of an adapter before it is opened,
// the name each adapter's lock goes by, and the libraries installed beside the program.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AdapterLock.h"
#include "ch341_api.h"

// The entry points of a bound library. A library stays loaded for good, like the adapter link
// itself, which is never closed; describe, stream_batch and configure are ours alone, absent from
// the maker's library (null when a library lacks them).
struct AdapterLibrary {
    CH341OpenDevice_t open_device = nullptr;
    CH341GetVerIC_t get_ver_ic = nullptr;
    CH341SetStream_t set_stream = nullptr;
    CH341StreamSPI4_t stream_spi4 = nullptr;
    NimbrelDescribeDevice_t describe = nullptr;
    NimbrelStreamBatch_t stream_batch = nullptr;
    NimbrelConfigure_t configure = nullptr;
};

// `path` made absolute, without its "." steps: the loader hands back a library it holds already
// when it meets the same name again, and ./dll/CH341DLL.DLL of another working folder is another
// file.
std::filesystem::path absolute_name(const std::string& path);

// The library at `path`; empty when the file is missing, does not load, or lacks one of the four
// functions (a half-bound library would be called through a null pointer): `error` then says
// which, with the loader's own reason. Bound once per process and file.
std::shared_ptr<const AdapterLibrary> bind_adapter_library(const std::string& path, std::string& error);

// Hands `settings` ("key=value" lines, NimbrelConfigure's) to the library for adapter `index`.
// True when it took them all; else `error` says why (the maker's library takes none).
bool configure_adapter(const AdapterLibrary& library, int index, const std::string& settings, std::string& error);

// What the library says of the adapter at an index, each field empty when it does not say.
struct AdapterDescription {
    std::string kind;   // CH341A, CH347T, CH347F, simulated, serprog
    std::string port;   // the USB place, "1-1.4", or a serial port, "/dev/ttyACM0", "COM5"
    std::string state;  // a software adapter's state folder (the simulated adapter, a chip model)
    std::string name;   // the programmer's name for itself (a serprog board's)
    long long spi_clock_hz = 0;  // the SPI clock it runs at now; 0 where the library does not say
};
// Nothing when the library says no adapter is at `index`; from the maker's library, which cannot
// say, every field empty.
std::optional<AdapterDescription> describe_adapter(const AdapterLibrary& library, int index);
// "CH341A at USB port 1-1.4", "serprog (pico-serprog) at /dev/ttyACM0": a kind, where it sits
// and the name it gives itself, as the messages name an adapter.
std::string adapter_place_text(const std::string& kind, const std::string& port, const std::string& name);
// The adapter's lock, the same in every process, user and working folder:
// - a software adapter: in its state folder, named after its USB place (a chip model's) or its
//   index there: "usb-1-1", "sim-0";
// - an adapter at a USB place: "usb-1-1.4";
// - an adapter at any other port, a path such as a serial port's ("/dev/ttyACM0", a link to it in
//   /dev/serial/by-id/, "COM5"): "serial-" and the first 16 hex digits of the SHA-256 of the port
//   made canonical (on Linux its links followed, on Windows without its \\.\ prefix and in capitals);
// - the maker's library, which says nothing: its index, "ch341-0".
// All but the first are kept where every process of the machine finds them (AdapterLock.h).
AdapterLock::Name adapter_lock_name(const AdapterDescription& description, int index);

// An adapter library installed with the program, by the name --library takes.
struct InstalledLibrary {
    std::string name;  // ch341a, ch347, sim, serprog
    std::filesystem::path path;
};
// The file that `name` names when it is one of the names: on Linux the first that exists of the
// package's place (<program>/../lib/<multiarch>/nimbrel/) and a build tree's (<program>/../lib/),
// else the package's place; on Windows serprog.dll beside the program.
std::optional<std::filesystem::path> installed_library(const std::string& name);
// The installed libraries that exist.
std::vector<InstalledLibrary> installed_libraries();
