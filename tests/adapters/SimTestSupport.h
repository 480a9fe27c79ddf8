// A temporary working folder with the simulated adapter in it, loaded.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "SimAdapter.h"
#include "SimWorkdir.h"

class SimLibrary : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(sim.loaded()); }

    // The whole flash file must be the erased part with these bytes changed.
    void expect_flash_file(const std::vector<std::pair<uint32_t, uint8_t>>& changed) const {
        std::vector<uint8_t> want(1u << 20, 0xFF);
        for (const auto& [address, value] : changed) want[address] = value;
        const auto got = work.flash();
        ASSERT_EQ(got.size(), want.size());
        const auto [at, ignored] = std::mismatch(got.begin(), got.end(), want.begin());
        EXPECT_EQ(at, got.end()) << "sim-flash.bin differs at 0x" << std::hex << (at - got.begin());
    }

    SimWorkdir work;
    SimAdapter sim;
};
