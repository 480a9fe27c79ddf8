// The adapter libraries that stand at ./dll/CH341DLL.DLL, side by side: the simulated adapter and
// the two libusb libraries over their chip models, each set up by sim.conf in its state folder.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "SimWorkdir.h"

struct Library {
    const char* name;
    const char* path;
};

inline const Library kSim{"sim", SIM_LIBRARY_FILE};
inline const Library kCh341Usb{"ch341usb", CH341USB_FAKE_FILE};
inline const Library kCh347Usb{"ch347usb", CH347USB_FAKE_FILE};

inline std::string library_name(const Library& library) { return library.name; }
inline void PrintTo(const Library* library, std::ostream* out) { *out << library->name; }

// A fresh working folder whose ./dll/CH341DLL.DLL is a copy of the library: a library of its
// own for each folder, with its state folder inside.
class LibraryFolder {
public:
    explicit LibraryFolder(const Library& library);
    SimWorkdir work{false};
};
