// The simulated adapter library loaded the way the programmer loads it: dlopen of
// ./dll/CH341DLL.DLL in the current (temporary) working folder.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "HexBytes.h"
#include "ch341_api.h"

class SimAdapter {
public:
    static constexpr uint32_t kFlashSelect = 0x80;

    // By its absolute name, as the programmer binds it: the loader hands back a library it still
    // holds when it meets the same name, and ./dll/CH341DLL.DLL names another file in each folder.
    // A copy under another name is a second adapter process on the same state folder.
    explicit SimAdapter(const std::filesystem::path& file = "dll/CH341DLL.DLL")
        : library_(dlopen(std::filesystem::absolute(file).c_str(), RTLD_NOW | RTLD_LOCAL)) {
        if (!library_) {
            ADD_FAILURE() << "cannot load the adapter: " << dlerror();
            return;
        }
        open_ = reinterpret_cast<CH341OpenDevice_t>(dlsym(library_.get(), "CH341OpenDevice"));
        version_ = reinterpret_cast<CH341GetVerIC_t>(dlsym(library_.get(), "CH341GetVerIC"));
        set_stream_ = reinterpret_cast<CH341SetStream_t>(dlsym(library_.get(), "CH341SetStream"));
        stream_ = reinterpret_cast<CH341StreamSPI4_t>(dlsym(library_.get(), "CH341StreamSPI4"));
        describe_ = reinterpret_cast<NimbrelDescribeDevice_t>(dlsym(library_.get(), "NimbrelDescribeDevice"));
        batch_ = reinterpret_cast<NimbrelStreamBatch_t>(dlsym(library_.get(), "NimbrelStreamBatch"));
        configure_ = reinterpret_cast<NimbrelConfigure_t>(dlsym(library_.get(), "NimbrelConfigure"));
        if (!loaded()) ADD_FAILURE() << "an adapter function is missing";
    }

    bool loaded() const { return open_ && version_ && set_stream_ && stream_ && describe_ && batch_ && configure_; }
    void* symbol(const char* name) const { return dlsym(library_.get(), name); }

    intptr_t open(uint32_t index = 0) const { return open_(index); }
    uint32_t version(uint32_t index = 0) const { return version_(index); }
    int32_t set_stream(uint32_t mode, uint32_t index = 0) const { return set_stream_(index, mode); }
    int32_t stream(std::vector<uint8_t>& bytes, uint32_t chip_select = kFlashSelect, uint32_t index = 0) const {
        return stream_(index, chip_select, static_cast<uint32_t>(bytes.size()), bytes.data());
    }

    // The transactions in one NimbrelStreamBatch, back to back; each is replaced by what came back.
    int32_t batch(std::vector<std::vector<uint8_t>>& transactions, uint32_t chip_select = kFlashSelect,
                  uint32_t index = 0) const {
        std::vector<uint32_t> lengths;
        std::vector<uint8_t> bytes;
        for (const auto& t : transactions) {
            lengths.push_back(static_cast<uint32_t>(t.size()));
            bytes.insert(bytes.end(), t.begin(), t.end());
        }
        const int32_t done = batch_(index, chip_select, static_cast<uint32_t>(lengths.size()), lengths.data(), bytes.data());
        auto at = bytes.begin();
        for (auto& t : transactions) {
            std::copy(at, at + static_cast<std::ptrdiff_t>(t.size()), t.begin());
            at += static_cast<std::ptrdiff_t>(t.size());
        }
        return done;
    }
    // The transactions of `lengths`, back to back in `bytes`, in one NimbrelStreamBatch.
    int32_t batch(std::vector<uint8_t>& bytes, const std::vector<uint32_t>& lengths, uint32_t index = 0) const {
        return batch_(index, kFlashSelect, static_cast<uint32_t>(lengths.size()), lengths.data(), bytes.data());
    }
    int32_t configure(const std::string& settings, uint32_t index = 0) const {
        return configure_(index, settings.c_str());
    }

    // What NimbrelDescribeDevice says of `index`; "" for no adapter there.
    std::string describe(uint32_t index = 0) const {
        const int32_t length = describe_(index, nullptr, 0);
        if (length <= 0) return {};
        std::string text(static_cast<size_t>(length) + 1, '\x01');
        EXPECT_EQ(describe_(index, text.data(), static_cast<uint32_t>(text.size())), length);
        EXPECT_EQ(text.back(), '\0') << "the text is not ended by a zero";
        text.pop_back();
        return text;
    }
    int32_t describe_into(uint32_t index, char* buffer, uint32_t size) const { return describe_(index, buffer, size); }

    // One flash command that must go through; the bytes received.
    std::vector<uint8_t> command(std::string_view frame) const {
        std::vector<uint8_t> bytes = hex_bytes(frame);
        EXPECT_EQ(stream(bytes), 1) << "frame " << frame;
        return bytes;
    }

private:
    struct Closer {
        void operator()(void* handle) const { dlclose(handle); }
    };
    std::unique_ptr<void, Closer> library_;
    CH341OpenDevice_t open_ = nullptr;
    CH341GetVerIC_t version_ = nullptr;
    CH341SetStream_t set_stream_ = nullptr;
    CH341StreamSPI4_t stream_ = nullptr;
    NimbrelDescribeDevice_t describe_ = nullptr;
    NimbrelStreamBatch_t batch_ = nullptr;
    NimbrelConfigure_t configure_ = nullptr;
};
