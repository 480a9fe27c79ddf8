// A full 65536-byte update through the program's binding and update procedure, over the USB
// adapter library with the model CH341A behind it. Prints the USB traffic against its floor:
// one SPI packet (and so one IN answer) per 31 SPI bytes.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "FakeCh341.h"
#include "SimWorkdir.h"
#include "ch341_wrapper.h"
#include "flash.h"

namespace fs = std::filesystem;

namespace {

std::vector<uint8_t> image() {
    std::vector<uint8_t> bytes(65536);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
    return bytes;
}

}  // namespace

int main() {
    // ./dll/CH341DLL.DLL links to the library this program already holds, so the binding gets
    // the same instance and its model chip.
    const SimWorkdir work(/*with_library=*/false);
    fs::create_directories("dll");
    fs::create_symlink(FAKE_LIBRARY_PATH, "dll/CH341DLL.DLL");
    write_file("fw.bin", image());
    auto& chip = fakech341::FakeCh341::instance();

    ch341.emplace();
    ch341_class& dev = *ch341;
    dev.dev_connect();
    flash_connect(dev);
    if (dev.dev_connected != 1 || dev.flash_connected != 1) {
        std::fprintf(stderr, "bench_usb: the model adapter or its flash did not show up\n");
        return 1;
    }
    dev.fw_path.set("fw.bin");
    dev.vtx_id = 0x17;
    chip.clear_records();

    const auto start = std::chrono::steady_clock::now();
    flash_update(dev);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    const auto s = chip.stats();
    long transactions = 0;
    for (const auto& e : chip.events()) transactions += e.kind == fakech341::Event::Kind::select;
    const double floor_packets = static_cast<double>((s.spi_bytes + 30) / 31);
    const long transfers = s.out_transfers + s.in_transfers;
    std::printf("update of 65536 bytes over the model CH341A: success %d, %.3f s on the host\n", dev.success.load(),
                seconds);
    std::printf("  SPI transactions     %8ld\n", transactions);
    std::printf("  SPI bytes            %8ld\n", s.spi_bytes);
    std::printf("  floor (bytes / 31)   %8.0f packets\n", floor_packets);
    std::printf("  SPI packets          %8ld  %.2f x floor (short frames each need a packet of their own)\n",
                s.spi_packets, static_cast<double>(s.spi_packets) / floor_packets);
    std::printf("  USB OUT transfers    %8ld  (%ld packets)\n", s.out_transfers, s.out_packets);
    std::printf("  USB IN transfers     %8ld  %.2f x floor\n", s.in_transfers,
                static_cast<double>(s.in_transfers) / floor_packets);
    std::printf("  USB transfers, all   %8ld  %.2f x floor, %.2f x the SPI packets\n", transfers,
                static_cast<double>(transfers) / floor_packets,
                static_cast<double>(transfers) / static_cast<double>(s.spi_packets));
    std::printf("  IN in flight, most   %8d\n", s.max_in_flight);
    std::printf("  protocol errors      %8ld\n", s.protocol_errors);
    const int failed = dev.success != 1 || s.protocol_errors != 0;
    ch341.reset();
    return failed;
}
