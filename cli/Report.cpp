/*
 * Collects a command's result and gives it out in one of two forms. As text, say prints lines as
 * they come; with --json it is silent, and print writes one object built from the fields set on
 * the way. The command calls end before print, since end stores the status and the reason that the
 * object carries.
 */
#include "Report.h"

#include <cstdarg>
#include <cstdio>

#include "Session.h"
#include "Sha256.h"
#include "platform.h"

namespace {

const char* outcome_of(int status) {
    switch (status) {
        case kExitDone: return "done";
        case kExitFailed: return "failed";
        case kExitUsage: return "bad input";
        case kExitNoAdapter: return "no adapter";
        case kExitNetwork: return "network";
        case kExitProtected: return "write-protected";
        case kExitStopped: return "stopped";
    }
    // Reached for a number outside the cases above, which then reads as a failure.
    return "failed";
}

}  // namespace

Report::Report(std::string command, bool json)
    : command_(std::move(command)), json_(json), started_(std::chrono::steady_clock::now()) {}

void Report::say(const char* format, ...) {
    if (json_) return;
    std::va_list arguments;
    va_start(arguments, format);
    const std::string text = vformat_text(format, arguments);
    va_end(arguments);
    platform::write_text(stdout, text);
}

int Report::end(int status, std::string reason) {
    status_ = status;
    // Success drops the reason, so an error reported on the way to it does not show in the object.
    reason_ = status == kExitDone ? std::string() : reason.empty() ? last_reported_error() : std::move(reason);
    return status;
}

void Report::print() const {
    if (!json_) return;
    nlohmann::json object = {{"command", text_or_null(command_)},
                             {"outcome", outcome_of(status_)},
                             {"status", status_},
                             {"reason", text_or_null(reason_)}};
    // The command's own fields go over the common ones, so an equal key replaces the common value;
    // seconds is set after them and wins.
    object.update(fields_);
    object["seconds"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    // Names and addresses come from the network and from files: a byte that is no UTF-8 is
    // replaced rather than stopping the output.
    platform::write_text(stdout, object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

nlohmann::json text_or_null(const std::string& text) { return text.empty() ? nlohmann::json() : nlohmann::json(text); }

std::string set_image_fields(Report& report, const std::string& path, const std::string& bytes) {
    std::string digest = Sha256::of(bytes);
    report.set("image", path);
    report.set("image_size", bytes.size());
    report.set("image_sha256", digest);
    return digest;
}
