// Several adapters on one bus: each libusb library numbers the adapters of its own chip by their
// USB places (bus, then port by port), whatever order the host lists them in, and describes each
// without opening it. The bus carries two CH341As and a CH347; the models list them last slot
// first.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "HexBytes.h"
#include "Libraries.h"
#include "SimAdapter.h"

namespace {

// The three models and their flashes, told apart by their JEDEC ids.
constexpr char kBus[] =
    "adapters=3\n"
    "0:usb_chip=ch341a\n"
    "1:usb_chip=ch341a\n1:jedec=5E6014\n"
    "2:usb_chip=ch347\n2:jedec=C84014\n";

struct Seen {
    std::string port;
    const char* id_reply;
};

struct Layout {
    const char* name;
    const char* ports;
    std::vector<Seen> ch341;  // index by index
    std::vector<Seen> ch347;
};

const Layout kLayouts[] = {
    // Port numbers compare as numbers: 9 comes before 10.
    {"numbers", "0:usb_port=1-1.10\n1:usb_port=1-1.9\n2:usb_port=1-2\n",
     {{"1-1.9", "FF 5E 60 14"}, {"1-1.10", "FF EF 40 14"}}, {{"1-2", "FF C8 40 14"}}},
    // The bus comes first, then the ports; listed in the other order.
    {"buses", "0:usb_port=1-3\n1:usb_port=2-1\n2:usb_port=1-1\n",
     {{"1-3", "FF EF 40 14"}, {"2-1", "FF 5E 60 14"}}, {{"1-1", "FF C8 40 14"}}},
};

const char* kind_of(const Library& library) { return &library == &kCh341Usb ? "CH341A" : "CH347T"; }
// The clock a library describes before NimbrelConfigure: the CH341A's one, the CH347's fastest.
const char* clock_of(const Library& library) { return &library == &kCh341Usb ? "1500000" : "60000000"; }

// What a library says of the adapter at `port` on the models of `folder`: the state folder too,
// which a real adapter has not, so that the locks of two tests' adapters at one place differ.
std::string description(const Library& library, const std::string& port, const LibraryFolder& folder) {
    return std::string("kind=") + kind_of(library) + "\nport=" + port + "\nstate=" +
           std::filesystem::canonical(folder.work.state_dir()).string() + "\nspi_clock_hz=" + clock_of(library) + "\n";
}

class Places : public ::testing::TestWithParam<const Library*> {};

TEST_P(Places, AnIndexNamesTheAdapterAtItsPlace) {
    const Library& library = *GetParam();
    for (const Layout& layout : kLayouts) {
        SCOPED_TRACE(layout.name);
        LibraryFolder folder(library);
        folder.work.write_conf(std::string(kBus) + layout.ports);
        const SimAdapter adapter;
        ASSERT_TRUE(adapter.loaded());
        const auto& seen = &library == &kCh341Usb ? layout.ch341 : layout.ch347;
        for (uint32_t index = 0; index < seen.size(); ++index) {
            EXPECT_EQ(adapter.describe(index), description(library, seen[index].port, folder)) << index;
            ASSERT_GT(adapter.open(index), 0) << index;
            ASSERT_EQ(adapter.set_stream(0x80, index), 1) << index;
            auto bytes = hex_bytes("9F 00 00 00");
            EXPECT_EQ(adapter.stream(bytes, SimAdapter::kFlashSelect, index), 1) << index;
            EXPECT_EQ(bytes, hex_bytes(seen[index].id_reply)) << index;
        }
        const auto past = static_cast<uint32_t>(seen.size());
        EXPECT_EQ(adapter.describe(past), "") << "the other chip's adapters are no adapters of this library";
        EXPECT_EQ(adapter.open(past), -1);
    }
}

// Once open, an index keeps its adapter and says so, even when another one comes before it.
TEST_P(Places, AnOpenIndexDescribesTheAdapterItOpened) {
    const Library& library = *GetParam();
    LibraryFolder folder(library);
    folder.work.write_conf("usb_port=1-4\n");
    const SimAdapter adapter;
    ASSERT_GT(adapter.open(0), 0);
    folder.work.write_conf("adapters=2\nusb_port=1-4\n1:usb_port=1-1\n");
    EXPECT_EQ(adapter.describe(0), description(library, "1-4", folder));
    EXPECT_NE(adapter.version(0), 0u) << "the adapter opened at index 0 was dropped";
}

INSTANTIATE_TEST_SUITE_P(Libraries, Places, ::testing::Values(&kCh341Usb, &kCh347Usb),
                         [](const auto& row) { return library_name(*row.param); });

}  // namespace
