// The adapter library: binding it from a file, what it says of an adapter before it is opened,
// the name each adapter's lock goes by, and the libraries installed beside the program.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ch341_api.h"

// The entry points of a bound library. A library stays loaded for good, like the adapter link
// itself, which is never closed; describe is ours alone, absent from the maker's library.
struct AdapterLibrary {
    CH341OpenDevice_t open_device = nullptr;
    CH341GetVerIC_t get_ver_ic = nullptr;
    CH341SetStream_t set_stream = nullptr;
    CH341StreamSPI4_t stream_spi4 = nullptr;
    NimbrelDescribeDevice_t describe = nullptr;
};

// `path` made absolute, without its "." steps: the loader hands back a library it holds already
// when it meets the same name again, and ./dll/CH341DLL.DLL of another working folder is another
// file.
std::filesystem::path absolute_name(const std::string& path);

// The library at `path`; empty when the file is missing, does not load, or lacks one of the four
// functions (a half-bound library would be called through a null pointer): `error` then says
// which, with the loader's own reason. Bound once per process and file.
std::shared_ptr<const AdapterLibrary> bind_adapter_library(const std::string& path, std::string& error);

// What the library says of the adapter at an index, each field empty when it does not say.
struct AdapterDescription {
    std::string kind;   // CH341A, CH347T, CH347F, simulated
    std::string port;   // the USB place, "1-1.4"
    std::string state;  // the simulated adapter's state folder
};
// Nothing when the library says no adapter is at `index`; from the maker's library, which cannot
// say, every field empty.
std::optional<AdapterDescription> describe_adapter(const AdapterLibrary& library, int index);
// "CH341A at USB port 1-1.4": a kind and where it sits, as the messages name an adapter.
std::string adapter_place_text(const std::string& kind, const std::string& port);
// The name of the adapter's lock, the same in every process and working folder: its USB place, or
// the simulated adapter's state folder and index, or (the maker's library) the index.
std::string adapter_lock_name(const AdapterDescription& description, int index);

// An adapter library installed with the program, by the name --library takes.
struct InstalledLibrary {
    std::string name;  // ch341a, ch347, sim
    std::filesystem::path path;
};
// The file that `name` names when it is one of the names: the first that exists of the package's
// place (<program>/../lib/<multiarch>/nimbrel/) and a build tree's (<program>/../lib/), else the
// package's place.
std::optional<std::filesystem::path> installed_library(const std::string& name);
// The installed libraries that exist.
std::vector<InstalledLibrary> installed_libraries();
