/*
 * Gives each test a temporary folder of its own and exchanges plain files with the simulated
 * adapter there. A SimWorkdir creates the state folder, names it in CH341SIM_DIR and makes the
 * work folder current before it opens the log. Settings and flash content go in as files; flash,
 * trace and log text are read back the same way. The environment variable and the current folder
 * belong to the whole process, so objects alive at the same time would share them.
 */
#include "SimWorkdir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>

#include "Log.h"
#include "WholeFile.h"

namespace fs = std::filesystem;

TempFolder::TempFolder() {
    std::random_device rd;
    // create_directory returns false for a folder that already exists, so a taken number leads to
    // another draw; other errors throw.
    do {
        path_ = fs::temp_directory_path() / ("nimbrel-test-" + std::to_string(rd()));
    } while (!fs::create_directory(path_));
}

TempFolder::~TempFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

void write_file(const fs::path& path, const std::vector<uint8_t>& bytes) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) ADD_FAILURE() << "cannot write " << path;
}

// A file that cannot be opened gives an empty vector, the same as an empty file.
std::vector<uint8_t> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string file_text(const fs::path& path) {
    const std::vector<uint8_t> bytes = read_file(path);
    return {bytes.begin(), bytes.end()};
}

std::vector<std::string> folder_entries(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ignored;
    // With an error code, a missing folder gives an empty list instead of throwing. Directory
    // order is unspecified, hence the sort.
    for (const auto& entry : fs::directory_iterator(folder, ignored)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

SimWorkdir::SimWorkdir(bool with_library) : previous_cwd_(fs::current_path()) {
    fs::create_directories(state_dir());
    if (with_library) put_library();
    setenv("CH341SIM_DIR", state_dir().c_str(), 1);
    fs::current_path(path());
    // Each folder keeps its own log, as the program's working folder does.
    log_open();
}

void SimWorkdir::put_library(const fs::path& library) const {
    fs::create_directories(path() / "dll");
    // copy_file without options throws if the target exists, so this works once per folder.
    fs::copy_file(library.empty() ? fs::path(SIM_LIBRARY_PATH) : library, path() / "dll" / "CH341DLL.DLL");
}

std::string SimWorkdir::log_text() const {
    return ReadWholeFile((path() / "Data" / "Log" / "NimbrelProgrammer.log").string()).value_or("");
}

SimWorkdir::~SimWorkdir() {
    fs::current_path(previous_cwd_);
    unsetenv("CH341SIM_DIR");
}

void SimWorkdir::write_conf(const std::string& text) const {
    const auto conf = state_dir() / "sim.conf";
    // The adapter notices a change by modification time or size; make sure the time moves
    // even when two writes fall into the same clock tick.
    std::error_code ec;
    const auto before = fs::last_write_time(conf, ec);
    // Written beside and renamed over, so an adapter call never reads a half-written file.
    const auto staged = state_dir() / "sim.conf.new";
    {
        std::ofstream out(staged, std::ios::trunc);
        out << text;
    }
    fs::rename(staged, conf);
    // If the old stamp is 1000 ms and the new one also 1000, the file is set to 1010. On the first
    // write there was no old file, ec is set and the stamp stays.
    if (!ec && fs::last_write_time(conf) <= before) fs::last_write_time(conf, before + std::chrono::milliseconds(10));
}

std::vector<uint8_t> SimWorkdir::flash() const { return read_file(state_dir() / "sim-flash.bin"); }

void SimWorkdir::write_flash(const std::vector<uint8_t>& content) const {
    write_file(state_dir() / "sim-flash.bin", content);
}

std::vector<std::string> SimWorkdir::trace() const {
    std::ifstream in(state_dir() / "sim-trace.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

void SimWorkdir::clear_trace() const {
    std::error_code ignored;
    fs::remove(state_dir() / "sim-trace.log", ignored);
}
