/*
 * Checks an output path before the work starts and puts the bytes there at the end. After a
 * refusal file_ stays empty, so a caller has to see ready() before write, which uses file_
 * unchecked.
 */
#include "OutputFile.h"

#include <system_error>
#include <utility>

#include "Session.h"
#include "platform.h"

namespace fs = std::filesystem;

OutputFile::OutputFile(fs::path path, bool force) : path_(std::move(path)), force_(force) {
    std::error_code error;
    // A link counts as what is there: it is replaced, never followed.
    const fs::file_status there = fs::symlink_status(path_, error);
    if (fs::is_directory(there)) {
        report_error("%s is a folder; name a file to write", platform::utf8_of(path_).c_str());
        return;
    }
    if (fs::exists(there) && !force_) {
        report_error("%s exists already; --force replaces it", platform::utf8_of(path_).c_str());
        return;
    }
    file_.emplace(path_);
    if (!file_->good()) report_error("cannot write %s: %s", platform::utf8_of(path_).c_str(), file_->error().c_str());
}

bool OutputFile::write(const void* data, std::size_t size) {
    // Committing comes after a full write; whichever call fails, the reason is read from file_.
    if (file_->write(data, size) && (force_ ? file_->commit() : file_->commit_new())) return true;
    report_error("cannot write %s: %s", platform::utf8_of(path_).c_str(), file_->error().c_str());
    return false;
}
