#include "UsbTestSupport.h"

#include "ch341_api.h"

void FakeAdapterTest::SetUp() {
    chip.reset();
    // The reset made a new device, so a session left by another test fails here and is dropped.
    CH341GetVerIC(0);
    chip.clear_records();
}

void FakeAdapterTest::open_adapter() {
    ASSERT_GT(CH341OpenDevice(0), 0);
    ASSERT_EQ(CH341SetStream(0, 0x80), 1);
    chip.clear_records();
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
