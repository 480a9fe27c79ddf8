#include "ch341_wrapper.h"

#include <utility>

#include "AdapterLibrary.h"
#include "Log.h"
#include "ch341_api.h"
#include "flash.h"
#include "restore.h"
#include "spi_clock.h"
#include "update.h"
#include "library_file.h"
#include "platform.h"

std::optional<ch341_class> ch341;

namespace {

// Stream modes: bit 7 = most significant bit first; bits 0-1 = the I2C clock (0: 20 kHz,
// 1: 100 kHz), which the SPI stream ignores. The two modes differ only there.
constexpr uint32_t kModeMsbFirstI2c20k = kModeMsbFirst;
constexpr uint32_t kModeMsbFirstI2c100k = kModeMsbFirst | 0x01;
constexpr uint32_t kChipSelectD0 = kChipSelectDriven;

constexpr int kTickPauseMs = 100;

// While no library is bound, the presence check looks for one this often: a library put in place
// while the window runs lights PROG within a second or two.
constexpr auto kLibraryLookPeriod = std::chrono::seconds(1);
// A library file written to this recently may be being copied still: a half-written one can make
// the loader map pages past the file's end, which end the process.
constexpr auto kLibraryCopyTime = std::chrono::milliseconds(500);

// Replaces `code` by 0 only if the mailbox still holds it, so an exit request written while the
// command ran survives. The release half publishes the command's results (vtx_id, success and
// the rest) to the poll's acquire load of the mailbox.
void clear_mailbox(std::atomic<int>& mailbox, int code) {
    mailbox.compare_exchange_strong(code, kCommandIdle, std::memory_order_acq_rel, std::memory_order_relaxed);
}

void log_unbound(const std::string& path, const std::string& error) {
    log_error("%s (looked for %s)", error.c_str(), platform::utf8_of(absolute_name(path)).c_str());
}

bool written_just_now(const std::string& path) {
    std::error_code error;
    const auto written = std::filesystem::last_write_time(platform::path_from_utf8(path), error);
    if (error) return false;
    const auto age = std::filesystem::file_time_type::clock::now() - written;
    return age >= decltype(age)::zero() && age < kLibraryCopyTime;
}

// The library at `path`, bound and handed the front end's settings; empty, with `error`, when it
// does not bind or does not take them.
std::shared_ptr<const AdapterLibrary> bind_set_up(const ch341_class& dev, const std::string& path, std::string& error) {
    auto library = bind_adapter_library(path, error);
    if (library && !configure_adapter(*library, dev.iIndex, dev.choice.settings(), error)) library.reset();
    return library;
}

// The presence check's look for a library while none is bound, at most once a second: true once
// one is. The working folder's is looked for by its name as it stands then (the maker's other
// name may have come); a library that was named, by that name.
bool look_for_library(ch341_class& dev) {
    const auto now = std::chrono::steady_clock::now();
    if (now < dev.next_library_look) return false;
    dev.next_library_look = now + kLibraryLookPeriod;
    const std::string path = dev.library_of_working_folder() ? working_folder_library() : dev.dll_path.get();
    if (written_just_now(path)) return false;
    std::string error;
    auto library = bind_set_up(dev, path, error);
    dev.dll_path.set(path);
    if (!library) {
        // Said when it changes: the look comes every second.
        if (error != dev.dll_error.get()) log_unbound(path, error);
        dev.dll_error.set(error);
        return false;
    }
    dev.dll = std::move(library);
    dev.dll_error.set("");
    return true;
}

}  // namespace

std::string working_folder_library([[maybe_unused]] const std::filesystem::path& folder) {
#if defined(_WIN32)
    return ".\\dll\\" + maker_library_for(folder / "dll", kThisMachine);
#else
    return "./dll/CH341DLL.DLL";
#endif
}

std::string chosen_library(const AdapterChoice& choice) {
    return choice.library.empty() ? working_folder_library() : choice.library;
}

ch341_class::ch341_class() : ch341_class(AdapterChoice{}) {}

ch341_class::ch341_class(const AdapterChoice& chosen)
    : dll_path(chosen_library(chosen)), choice(chosen), iIndex(chosen.index), fw_path("") {
    std::string error;
    dll = bind_set_up(*this, dll_path.get(), error);
    dll_error.set(error);
    if (!dll) log_unbound(dll_path.get(), error);
    next_library_look = std::chrono::steady_clock::now() + kLibraryLookPeriod;
}

ch341_class::~ch341_class() = default;

int ch341_class::open_device() {
    if (!dll) return 0;
    // Handles are pointer-sized; only the sign of the low 32 bits is looked at.
    return static_cast<int32_t>(dll->open_device(static_cast<uint32_t>(iIndex)));
}

int ch341_class::get_chip_version() {
    if (!dll) return 0;
    return static_cast<int>(dll->get_ver_ic(static_cast<uint32_t>(iIndex)));
}

int ch341_class::set_stream(int cs) {
    if (!dll) return 0;
    const uint32_t mode = cs == 1 ? kModeMsbFirstI2c20k : kModeMsbFirstI2c100k;
    return dll->set_stream(static_cast<uint32_t>(iIndex), mode) != 0 ? 1 : 0;
}

int ch341_class::stream_spi4() {
    if (!dll) return 0;
    return dll->stream_spi4(static_cast<uint32_t>(iIndex), kChipSelectD0, static_cast<uint32_t>(ilength),
                            iobuffer.data()) != 0
               ? 1
               : 0;
}

template <typename Stream, typename What>
int ch341_class::stream_exchange(Stream stream, What what) {
    ++exchanges;
    const uint8_t opcode = iobuffer[0];
    const int before = set_stream(0);
    const int streamed = stream() ? 1 : 0;
    const int after = set_stream(1);
    if ((before & streamed & after) == 0) {
        log_error("adapter reported a failed transfer: %s (%s)", what(opcode).c_str(),
                  before == 0 ? "stream mode before it" : streamed == 0 ? "the SPI stream" : "stream mode after it");
        return 0;
    }
    return 1;
}

int ch341_class::framed_transfer(int n) {
    if (!dll) return 0;
    ilength = n;
    return stream_exchange([&] { return stream_spi4() == 1; },
                           [&](uint8_t opcode) { return format_text("opcode %02X, %d bytes", opcode, n); });
}

void ch341_class::post_command(int code) {
    command.store(code, std::memory_order_release);
    // Taking the lock orders the store before the worker's test of it: the wake-up cannot fall
    // between its test and its pause.
    { const std::lock_guard lock(wake_lock); }
    wake.notify_all();
}

void ch341_class::pause_tick(int ms, int left) {
    std::unique_lock lock(wake_lock);
    wake.wait_for(lock, std::chrono::milliseconds(ms), [&] { return command.load(std::memory_order_acquire) != left; });
}

bool ch341_class::batches() const { return dll && dll->stream_batch != nullptr; }

int ch341_class::batch_transfer(std::span<const uint32_t> lengths) {
    if (!batches()) return 0;
    return stream_exchange(
        [&] {
            return dll->stream_batch(static_cast<uint32_t>(iIndex), kChipSelectD0, static_cast<uint32_t>(lengths.size()),
                                     lengths.data(), iobuffer.data()) != 0;
        },
        [&](uint8_t opcode) { return format_text("a batch of %zu transactions from opcode %02X", lengths.size(), opcode); });
}

std::optional<AdapterLock::Name> ch341_class::adapter_name() {
    const auto description = describe_adapter(*dll, iIndex);
    if (!description) return std::nullopt;
    adapter_kind.set(description->kind);
    adapter_port.set(description->port);
    spi_clock_hz.store(description->spi_clock_hz, std::memory_order_relaxed);
    adapter_given_name.set(description->name);
    return adapter_lock_name(*description, iIndex);
}

bool ch341_class::hold_adapter() {
    const auto name = adapter_name();
    if (!name) {
        // Nothing at this index, so nobody holds it: the adapter is not found.
        lock_holder.set("");
        lock_error.set("");
        return false;
    }
    if (adapter_lock && adapter_lock->name() == *name) return true;
    // The index names another adapter than the one this record held: that one is another's now.
    adapter_lock.reset();
    AdapterLock::Refusal refusal;
    adapter_lock = AdapterLock::try_take(*name, refusal);
    adapter_key.set(adapter_lock ? name->key() : std::string());
    const std::string said_holder = lock_holder.get();
    const std::string said_error = lock_error.get();
    const std::string holder = adapter_lock || !refusal.held ? "" : refusal.text;
    const std::string error = adapter_lock || refusal.held ? "" : refusal.text;
    // Said when it changes: the window looks again on every tick.
    if (adapter_lock && !said_holder.empty()) log_info("the adapter is free again");
    if (!holder.empty() && holder != said_holder) log_warn("the adapter is in use by %s", holder.c_str());
    if (!error.empty() && error != said_error) log_error("%s", error.c_str());
    lock_holder.set(holder);
    lock_error.set(error);
    return adapter_lock != nullptr;
}

void ch341_class::dev_connect() {
    if (!dll && !look_for_library(*this)) return;
    if (dev_connected.load(std::memory_order_relaxed) == 0) {
        if (!hold_adapter() || open_device() <= 0) return;
        // Described, locked and opened in three steps: a replug in between could put another
        // adapter at this index, which the lock does not cover.
        if (adapter_name() != adapter_lock->name()) {
            log_warn("adapter %d changed while it was opened; looking again", iIndex);
            return;
        }
        dev_connected.store(1, std::memory_order_relaxed);
        const int version = get_chip_version();
        chip_version.store(version, std::memory_order_relaxed);
        spi_clock_opened(*this);
        const long long clock = spi_clock_hz.load(std::memory_order_relaxed);
        log_info("adapter found (chip version 0x%02X%s): %s%s", static_cast<unsigned>(version),
                 static_cast<uint32_t>(version) == kChipVersionCh347 ? ": a CH347" : "", adapter_text().c_str(),
                 clock > 0 ? (", SPI clock " + spi_clock_text(clock) + (spi_clock_fixed() ? " (fixed)" : "")).c_str() : "");
        return;
    }
    if (get_chip_version() == 0) {
        dev_connected.store(0, std::memory_order_relaxed);
        chip_version.store(0, std::memory_order_relaxed);
        log_warn("adapter lost");
        if (flash_connected.load(std::memory_order_relaxed) == 1) flash_connected.store(0, std::memory_order_relaxed);
    }
}

std::string ch341_class::adapter_text() const {
    const std::string kind = adapter_kind.get();
    return "adapter " + std::to_string(iIndex) + (kind.empty() ? "" : ", ") +
           adapter_place_text(kind, adapter_port.get(), adapter_given_name.get());
}

void ch341ThreadProc() {
    platform::name_this_thread("ch341");
    platform::use_fine_timers();
    ch341_class& dev = *ch341;
    for (;;) {
        dev.dev_connect();
        flash_connect(dev);
        // Acquire: pairs with the window's release store of the code, which publishes the
        // arguments it wrote before (fw_path, vtx_id).
        const int code = dev.command.load(std::memory_order_acquire);
        if (code == kCommandReadTargetId) {
            log_info("auto detect: reading the target id at 0x010000");
            // A failed read leaves in the buffer the bytes that went out, not the flash's: -1
            // matches no model, so nothing is selected.
            const int id = flash_read_vtx_id(dev) == 1 ? flash_received_target_id(dev) : -1;
            if (id < 0) {
                log_error("auto detect: the target id read failed; no model is selected");
            } else {
                log_info("auto detect: target id %s", target_id_text(id).c_str());
            }
            dev.vtx_id.store(id, std::memory_order_relaxed);
            clear_mailbox(dev.command, code);
        } else if (code == kCommandUpdate) {
            flash_update(dev);
            clear_mailbox(dev.command, code);
        } else if (code == kCommandRestore) {
            flash_restore_file(dev);
            clear_mailbox(dev.command, code);
        } else if (code == kCommandExit) {
            return;
        }
        // A command posted meanwhile ends the pause: it is taken at once, not a tick later.
        dev.pause_tick(kTickPauseMs, dev.command.load(std::memory_order_acquire));
    }
}
