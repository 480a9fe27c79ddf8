// unpack_archive on archives made at test time by tests/window/make_archives.py: members past
// the size limits among good ones, headers that lie about sizes, a 1 GiB member of zeros, unsafe
// names, a file that is no zip. Each case checks what is left on disk, byte for byte, what the
// log says about every member, and the peak memory of the unpack, which runs in a fresh process.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "SimWorkdir.h"

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t MiB = 1 << 20;
// The bound is 100 MB, in the KiB that unpack_one reports.
constexpr long kPeakLimitKiB = 100'000'000 / 1024;

enum class Fate { written, unsafe_name, folder_entry, too_large, archive_full, damaged, cannot_write, written_before };

struct Member {
    const char* name;  // as the archive stores it
    Fate fate;
    std::uint64_t size = 0;         // 0: member_content once; else that text over and over, cut here
    const char* target = nullptr;   // where a written member lands, when not under its own name
    const char* logged = nullptr;   // the name as the log shows it, when not as it stands
};

struct Case {
    const char* archive;
    std::vector<Member> members;
    const char* firmware;  // what unpack_archive returns; nullptr for nothing
    const char* last_line;  // how the archive's last log line ends
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.archive; }

const Case kCases[] = {
    {"zip_oversized_among_good",
     {{"notes.txt", Fate::written},
      {"big.bin", Fate::too_large, 17 * MiB},
      {"edge.bin", Fate::written, 16 * MiB},
      {"over.bin", Fate::too_large, 16 * MiB + 1},
      {"fw.bin", Fate::written}},
     "fw.bin", "the firmware is fw.bin"},
    // What big.bin unpacked before it was refused counts: with it, a.bin to c.bin fill 61 MiB and
    // d.bin would pass 64 MiB. last.bin would fit in what is left, but nothing follows the limit.
    {"py_total_passes",
     {{"notes.txt", Fate::written},
      {"big.bin", Fate::too_large, 17 * MiB},
      {"a.bin", Fate::written, 15 * MiB},
      {"b.bin", Fate::written, 15 * MiB},
      {"c.bin", Fate::written, 15 * MiB},
      {"d.bin", Fate::archive_full, 15 * MiB},
      {"last\n.bin", Fate::archive_full, 0, nullptr, "last\\x0A.bin"}},
     "c.bin", "the firmware is c.bin"},
    // liar.bin unpacks to 17 MiB and claims 1000 bytes.
    {"py_claims_small", {{"good.bin", Fate::written}, {"liar.bin", Fate::too_large, 17 * MiB}}, "good.bin",
     "the firmware is good.bin"},
    // liar.bin unpacks to 1000 bytes, checksum right, and claims 1 GiB.
    {"py_claims_large", {{"good.bin", Fate::written}, {"liar.bin", Fate::damaged, 1000}}, "good.bin",
     "the firmware is good.bin"},
    // liar.bin's checksum is wrong in both headers: the whole of it is unpacked before that shows.
    {"py_bad_checksum", {{"good.bin", Fate::written}, {"liar.bin", Fate::damaged, 1000}}, "good.bin",
     "the firmware is good.bin"},
    // 1 GiB of zeros, about 1 MB deflated.
    {"py_zero_gib", {{"zeros.bin", Fate::too_large, 1024 * MiB}}, nullptr, "no member written"},
    // The folder that x/y.bin needed takes the name x.
    {"py_name_taken", {{"x/y.bin", Fate::written}, {"x", Fate::cannot_write}, {"fw.bin", Fate::written}}, "fw.bin",
     "the firmware is fw.bin"},
    {"py_unsafe_names",
     {{"/abs.bin", Fate::unsafe_name},
      {"C:/drive.bin", Fate::unsafe_name},
      {"name:colon.bin", Fate::unsafe_name},
      {"..\\up.bin", Fate::unsafe_name},
      {"a/../../up2.bin", Fate::unsafe_name},
      {"dir/", Fate::folder_entry},
      {"sub\\win.bin", Fate::written, 0, "sub/win.bin"},
      {"dir\\", Fate::folder_entry}},
     "sub/win.bin", "the firmware is sub/win.bin"},
    {"not_a_zip", {}, nullptr, "is no zip archive (Not a zip archive)"},
    // The damaged second name for fw.bin is not even read: fw.bin stays, and is the firmware.
    {"py_same_target", {{"fw.bin", Fate::written}, {"./fw.bin", Fate::written_before, 0, "fw.bin"}}, "fw.bin",
     "the firmware is fw.bin"},
    {"py_control_names",
     {{"a\nb.bin", Fate::unsafe_name, 0, nullptr, "a\\x0Ab.bin"},
      {"esc\x1b[31m.bin", Fate::unsafe_name, 0, nullptr, "esc\\x1B[31m.bin"},
      {"good.bin", Fate::written}},
     "good.bin", "the firmware is good.bin"},
    // 1001 empty members: none is unpacked.
    {"py_many_members", {}, nullptr, "has 1001 members, more than the 1000 a firmware archive may have; nothing unpacked"},
};

// As make_archives.py fills the members.
std::string member_content(const std::string& archive, const std::string& name, std::uint64_t size) {
    std::string unit;
    for (int i = 0; i < 50; ++i) unit += archive + ":" + name + "\n";
    if (size == 0) return unit;
    std::string content;
    content.reserve(size + unit.size());
    while (content.size() < size) content += unit;
    content.resize(size);
    return content;
}

std::string expected_line(const std::string& archive, const Member& m) {
    switch (m.fate) {
        case Fate::written:
            return "written as " + std::string(m.target ? m.target : m.name) + ", " +
                   std::to_string(member_content(archive, m.name, m.size).size()) + " bytes";
        case Fate::unsafe_name: return "skipped, unsafe name";
        case Fate::folder_entry: return "skipped, folder entry";
        case Fate::too_large: return "skipped, larger than 16 MiB, the limit for one member";
        case Fate::archive_full: return "skipped, the archive's limit of 64 MiB is reached";
        case Fate::damaged: return "skipped, read or checksum failure";
        case Fate::cannot_write: return "skipped, cannot write " + std::string(m.name);
        case Fate::written_before: return "skipped, " + std::string(m.target) + " was written from an earlier member";
    }
    return {};
}

std::vector<std::string> lines_with(const std::vector<std::string>& lines, const std::string& text) {
    std::vector<std::string> found;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(found),
                 [&](const std::string& line) { return line.find(text) != std::string::npos; });
    return found;
}

struct ChildRun {
    bool exited = false;  // normally, with 0 (a firmware) or 1 (none), after its figures
    std::optional<std::string> firmware;
    long peak_kib = 0;
    double milliseconds = 0;
};

// Runs unpack_one on Data/Temp/fw.zip in `folder`, laid out as the program's working folder.
ChildRun unpack_in(const fs::path& folder) {
    ChildRun run;
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0) return run;
    const pid_t child = fork();
    if (child == 0) {
        dup2(pipe_ends[1], STDOUT_FILENO);
        close(pipe_ends[0]);
        close(pipe_ends[1]);
        if (chdir(folder.c_str()) == 0) execl(UNPACK_ONE_PATH, "unpack_one", "Data/Temp/fw.zip", "Data/Temp/", nullptr);
        _exit(127);
    }
    close(pipe_ends[1]);
    std::string reply;
    char buffer[256];
    for (ssize_t got; (got = read(pipe_ends[0], buffer, sizeof buffer)) > 0;) reply.append(buffer, static_cast<size_t>(got));
    close(pipe_ends[0]);
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) return run;
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    const std::size_t figures_end = reply.find('\n');
    if ((code != 0 && code != 1) || figures_end == std::string::npos ||
        std::sscanf(reply.c_str(), "%ld %lf", &run.peak_kib, &run.milliseconds) != 2) {
        return run;
    }
    const std::string rest = reply.substr(figures_end + 1);
    run.exited = code == 0 || rest.empty();
    if (code == 0) run.firmware = rest;
    return run;
}

std::vector<std::string> read_lines(const fs::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class Unpack : public ::testing::TestWithParam<Case> {};

TEST_P(Unpack, WritesWhatFitsAndLogsEveryMember) {
    const Case& c = GetParam();
    const TempFolder work;
    const fs::path temp = work.path() / "Data" / "Temp";
    const std::string make = std::string("python3 ") + MAKE_ARCHIVES_SCRIPT + " " + work.path().string() + " " + c.archive;
    ASSERT_EQ(std::system(make.c_str()), 0);
    fs::create_directories(temp);
    fs::rename(work.path() / (std::string(c.archive) + ".zip"), temp / "fw.zip");

    const ChildRun run = unpack_in(work.path());
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.firmware, c.firmware ? std::optional<std::string>(c.firmware) : std::nullopt);
    EXPECT_GT(run.peak_kib, 0);
    EXPECT_LT(run.peak_kib, kPeakLimitKiB);
    RecordProperty("unpack_ms", std::to_string(run.milliseconds));
    RecordProperty("peak_rss_kib", std::to_string(run.peak_kib));
    std::printf("%s: unpacked in %.1f ms, peak resident memory %.1f MiB\n", c.archive, run.milliseconds,
                static_cast<double>(run.peak_kib) / 1024);

    // On disk exactly the written members, each with its whole content.
    std::vector<std::string> expected;
    for (const Member& m : c.members) {
        if (m.fate != Fate::written) continue;
        const std::string target = m.target ? m.target : m.name;
        expected.push_back(target);
        const std::vector<uint8_t> bytes = read_file(temp / target);
        EXPECT_TRUE(std::string(bytes.begin(), bytes.end()) == member_content(c.archive, m.name, m.size)) << target;
    }
    std::vector<std::string> on_disk;
    for (const auto& entry : fs::recursive_directory_iterator(temp)) {
        const std::string name = fs::relative(entry.path(), temp).generic_string();
        if (entry.is_regular_file() && name != "fw.zip") on_disk.push_back(name);
    }
    std::sort(expected.begin(), expected.end());
    std::sort(on_disk.begin(), on_disk.end());
    EXPECT_EQ(on_disk, expected);

    // One line for each member, saying what became of it, and nothing the archive's names could forge.
    const fs::path log_path = work.path() / "Data" / "Log" / "NimbrelProgrammer.log";
    const std::vector<std::string> log = lines_with(read_lines(log_path), " archive: ");
    EXPECT_EQ(lines_with(log, " archive: member ").size(), c.members.size());
    for (const Member& m : c.members) {
        const std::vector<std::string> lines = lines_with(log, "member \"" + std::string(m.logged ? m.logged : m.name) + "\": ");
        ASSERT_EQ(lines.size(), 1u) << m.name;
        EXPECT_NE(lines[0].find(expected_line(c.archive, m)), std::string::npos) << lines[0];
    }
    ASSERT_FALSE(log.empty());
    EXPECT_TRUE(log.back().ends_with(c.last_line)) << log.back();
}

INSTANTIATE_TEST_SUITE_P(Archives, Unpack, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& row) { return std::string(row.param.archive); });

}  // namespace
