// adapters: every adapter the bound library sees, each probed through its own programmer record
// once its lock is taken. An adapter another process holds is only named, never opened: the
// holder may be in the middle of a write.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AdapterLibrary.h"
#include "Commands.h"
#include "FlashAccess.h"
#include "flash.h"

namespace {

// The maker's library cannot say which chip it drives; it drives CH341s, and our CH347 library
// answers the version query with the chip's name.
std::string kind_of(const ch341_class& dev) {
    const std::string kind = dev.adapter_kind.get();
    if (!kind.empty()) return kind;
    return static_cast<uint32_t>(dev.chip_version.load(std::memory_order_relaxed)) == kChipVersionCh347 ? "CH347"
                                                                                                           : "CH341";
}

// What adapter `dev` is, and its state: its JSON object and its line of text; nothing when the
// library has no adapter at its index.
struct Listed {
    nlohmann::json fields;
    std::string line;
};

std::optional<Listed> probe(ch341_class& dev) {
    dev.dev_connect();
    const bool present = dev.dev_connected.load(std::memory_order_relaxed) == 1;
    const std::string holder = dev.lock_holder.get();
    const std::string lock_error = dev.lock_error.get();
    // The maker's library says nothing of an index it has no adapter at; ours describe what is
    // there, and connecting took the lock of what they described, or was refused it.
    const bool described = dev.dll->describe != nullptr && (dev.adapter_lock || !holder.empty() || !lock_error.empty());
    if (!present && holder.empty() && lock_error.empty() && !described) return std::nullopt;
    Listed listed;
    const std::string port = dev.adapter_port.get();
    const std::string name = dev.adapter_given_name.get();
    listed.fields = {{"index", dev.iIndex}, {"kind", text_or_null(dev.adapter_kind.get())}, {"port", text_or_null(port)},
                     {"name", text_or_null(name)},
                     {"chip_version", nullptr},  {"jedec", nullptr},  {"accepted", false},
                     {"held_by", text_or_null(holder)}, {"error", text_or_null(lock_error)}};
    listed.line = std::to_string(dev.iIndex) + "  ";
    if (holder.empty() && lock_error.empty() && !present) {
        // Described, free, and still not opened: the library said why on standard error.
        listed.line += adapter_place_text(dev.adapter_kind.get(), port, name) + ": cannot be opened";
        return listed;
    }
    if (!present) {
        listed.line += adapter_place_text(dev.adapter_kind.get(), port, name) + ": " +
                       (holder.empty() ? lock_error : "in use by " + holder);
        return listed;
    }
    const int version = dev.chip_version.load(std::memory_order_relaxed);
    const int id = flash_read_id(dev);
    const std::string jedec = format_text("%06X", static_cast<unsigned>(id));
    const bool accepted = accepted_jedec_id(id);
    const std::string kind = kind_of(dev);
    listed.fields["kind"] = kind;
    listed.fields["chip_version"] = version;
    listed.fields["jedec"] = jedec;
    listed.fields["accepted"] = accepted;
    // A clip on no flash reads all ones; a flash without power or a short, all zeros.
    const bool answers = id != 0xFFFFFF && id != 0;
    listed.line += adapter_place_text(kind, port, name) +
                   format_text(": chip version 0x%02X, ", static_cast<unsigned>(version)) +
                   (answers ? "flash " + jedec + (accepted ? " (accepted)" : " (not accepted)")
                            : "no flash answers (" + jedec + ")");
    return listed;
}

}  // namespace

int adapters_command(const Options& options, Report& report) {
    // Every adapter's lock stays taken to the end, as in any other run.
    std::vector<std::unique_ptr<AdapterLock>> locks;
    nlohmann::json adapters = nlohmann::json::array();
    AdapterChoice choice = options.adapter;
    const std::string library = chosen_library(choice);
    report.set("library_path", library);
    report.set("adapters", adapters);
    for (int index = 0; index < static_cast<int>(kMostAdapters); ++index) {
        choice.index = index;
        ch341_class dev(choice);
        if (!dev.dll) {
            report_library_error(dev, options);
            return report.end(kExitNoAdapter);
        }
        auto listed = probe(dev);
        if (dev.adapter_lock) locks.push_back(std::move(dev.adapter_lock));
        if (!listed) continue;
        adapters.push_back(listed->fields);
        report.say("%s\n", listed->line.c_str());
    }
    report.set("adapters", adapters);
    if (adapters.empty()) {
        report_error("no adapter found by %s", library.c_str());
        return report.end(kExitNoAdapter);
    }
    return report.end(kExitDone);
}
