// Shared steps of the USB adapter tests: the model chip behind the library in this process,
// brought back to a freshly plugged-in state before each test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "FakeCh341.h"

// A reset chip, and the library holding no session from an earlier test.
class FakeAdapterTest : public ::testing::Test {
protected:
    void SetUp() override;

    // Opens the adapter, sets most significant bit first and forgets what opening did.
    void open_adapter();

    // One StreamSPI4 with D0 as chip select; the reply, or nothing when the call failed.
    static std::vector<uint8_t> transact(std::vector<uint8_t> bytes, uint32_t chip_select = 0x80);

    fakech341::FakeCh341& chip = fakech341::FakeCh341::instance();
};

// A megabyte of bytes that differ from their neighbours and from their reversed selves.
std::vector<uint8_t> patterned_flash();
