/*
 * Identifies, orders and prints adapters by bus number and port path alone; product and state play
 * no part.
 */
#include <algorithm>
#include <tuple>

#include "UsbBackend.h"

namespace ch341usb {

bool same_place(const UsbPlug& a, const UsbPlug& b) { return a.bus == b.bus && a.ports == b.ports; }

std::vector<UsbPlug> by_place(UsbListing listing) {
    // Ports compare as numbers, a hub's path before those below it: {1}, {1, 4}, {2}, {10}.
    std::sort(listing.spi.begin(), listing.spi.end(),
              [](const UsbPlug& a, const UsbPlug& b) { return std::tie(a.bus, a.ports) < std::tie(b.bus, b.ports); });
    // A member is not moved implicitly; without the move the vector would be copied.
    return std::move(listing.spi);
}

std::string place_text(const UsbPlug& plug) {
    std::string text = std::to_string(plug.bus);
    // With no ports the text is the bus number alone.
    for (size_t i = 0; i < plug.ports.size(); ++i) text += (i == 0 ? "-" : ".") + std::to_string(plug.ports[i]);
    return text;
}

}  // namespace ch341usb
