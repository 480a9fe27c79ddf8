#include "UsbTestSupport.h"

#include <string>

#include "ch341_api.h"

void FakeAdapterTest::SetUp() {
    work.emplace(false);
    if (!initial_flash.empty()) work->write_flash(initial_flash);
    // The library may still hold a session on the adapter of an earlier case's folder: that
    // adapter is gone for the model now, so this call fails and the session is dropped.
    CH341GetVerIC(0);
    // The library keeps a clock chosen for the index: back to its fastest, where a process starts.
    ASSERT_EQ(NimbrelConfigure(0, ("spi_clock_hz=" + std::to_string(UINT64_MAX) + "\n").c_str()), 1);
    usbmodel::clear_records();
}

void FakeAdapterTest::open_adapter() {
    ASSERT_GT(CH341OpenDevice(0), 0);
    ASSERT_EQ(CH341SetStream(0, 0x80), 1);
    usbmodel::clear_records();
}

std::vector<uint8_t> FakeAdapterTest::transact(std::vector<uint8_t> bytes, uint32_t chip_select) {
    if (CH341StreamSPI4(0, chip_select, static_cast<uint32_t>(bytes.size()), bytes.data()) != 1) return {};
    return bytes;
}

std::vector<uint8_t> patterned_flash() {
    std::vector<uint8_t> content(1 << 20);
    uint32_t x = 0x12345678;
    for (auto& b : content) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(x >> 24);
    }
    return content;
}
