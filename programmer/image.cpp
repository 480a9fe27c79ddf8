#include "image.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "Log.h"
#include "platform.h"

std::optional<ImageFile> read_image_file(const std::string& path, std::string& error) {
    std::ifstream in(platform::path_from_utf8(path), std::ios::binary | std::ios::ate);
    if (!in) {
        error = std::strerror(errno);
        return std::nullopt;
    }
    ImageFile image;
    const std::streamoff end = in.tellg();
    in.seekg(0);
    // One byte past the image area is enough to tell an image that does not fit.
    image.bytes.resize(static_cast<size_t>(kImageAreaSize) + 1);
    in.read(image.bytes.data(), static_cast<std::streamsize>(image.bytes.size()));
    if (in.bad() || end < 0) {
        error = "a read failed";
        return std::nullopt;
    }
    image.bytes.resize(static_cast<size_t>(in.gcount()));
    image.size = std::max<std::uintmax_t>(static_cast<std::uintmax_t>(end), image.bytes.size());
    return image;
}

std::string image_problem(const ImageFile& image, bool erased_allowed) {
    const std::string& bytes = image.bytes;
    if (bytes.empty()) return "is empty";
    if (image.size > static_cast<std::uintmax_t>(kImageAreaSize) || bytes.size() > static_cast<size_t>(kImageAreaSize))
        return format_text("has %ju bytes, more than the %d of the image area", std::max<std::uintmax_t>(image.size, bytes.size()),
                           kImageAreaSize);
    // Erased flash reads 0xFF: such an image would only erase the firmware there is.
    if (!erased_allowed && std::all_of(bytes.begin(), bytes.end(), [](char b) { return static_cast<unsigned char>(b) == 0xFF; }))
        return format_text("holds nothing but 0xFF (%zu byte%s): writing it would only erase the firmware", bytes.size(),
                           bytes.size() == 1 ? "" : "s");
    return {};
}

std::string target_id_text(int id) { return id < 0 ? std::string("unknown") : format_text("0x%02X", id); }

std::string ByteDifference::text() const {
    if (none()) return "no byte differs";
    return format_text("%zu byte%s differ%s, the first at 0x%06zX: expected %02X, found %02X", count, count == 1 ? "" : "s",
                       count == 1 ? "s" : "", first, expected, found);
}

std::string ByteDifference::read_back_text() const {
    return format_text("read-back differs at 0x%06zX: wrote %02X, read %02X; %zu byte%s differ%s", first, expected, found,
                       count, count == 1 ? "" : "s", count == 1 ? "s" : "");
}

ByteDifference compare_bytes(std::span<const uint8_t> expected, std::span<const uint8_t> found) {
    ByteDifference difference;
    const size_t length = std::min(expected.size(), found.size());
    for (size_t i = 0; i < length; ++i) {
        if (expected[i] == found[i]) continue;
        if (difference.count++ == 0) {
            difference.first = i;
            difference.expected = expected[i];
            difference.found = found[i];
        }
    }
    return difference;
}
