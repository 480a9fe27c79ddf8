// Shared steps of the USB adapter tests: each case has an adapter of its own, the model chip in
// a fresh state folder, set up like the simulated adapter through sim.conf and sim-flash.bin.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "SimWorkdir.h"
#include "UsbModel.h"

class FakeAdapterTest : public ::testing::Test {
protected:
    // A fresh state folder with `initial_flash` (erased when empty) in it; a session the library
    // held on an earlier case's adapter is dropped, its clock is the fastest again, and the
    // record is cleared.
    void SetUp() override;

    // Opens the adapter, sets most significant bit first and forgets what opening did.
    void open_adapter();

    // One StreamSPI4 with D0 as chip select; the reply, or nothing when the call failed.
    static std::vector<uint8_t> transact(std::vector<uint8_t> bytes, uint32_t chip_select = 0x80);

    // Set by a fixture's constructor: the flash the case starts from.
    std::vector<uint8_t> initial_flash;
    std::optional<SimWorkdir> work;
};

// A megabyte of bytes that differ from their neighbours and from their reversed selves.
std::vector<uint8_t> patterned_flash();
