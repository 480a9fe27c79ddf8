// The download worker against a local HTTPS server: refreshes, archive downloads and the mailbox.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Catalogue.h"
#include "Download.h"
#include "Fetch.h"
#include "Log.h"
#include "Sha256.h"
#include "version.h"
#include "SuiteServers.h"
#include "SimWorkdir.h"
#include "TestData.h"
#include "WorkerThread.h"

namespace fs = std::filesystem;

namespace {

// Relative to the working directory. The expected firmware path is built on the same
// "./Data/Temp/" prefix, so both spellings have to change together.
constexpr char kArchive[] = "./Data/Temp/fw.zip";
// x-ratelimit-reset of fixtures/rate-limit-403.headers.
constexpr std::time_t kFixtureRateLimitReset = 1771857669;

// Reads the expected bytes straight from the served folder on disk, so a comparison does not
// depend on the transfer under test.
std::string Served(const std::string& path) { return file_text(ServedRoot() / path); }

// "{T}" and "{U}" stand for the trusted and the untrusted server's base address.
std::string Address(std::string pattern) {
    // The pairs hold functions, and one is called only once its mark is found, so an address
    // without "{U}" does not ask for the untrusted server. The 3 is the length of a mark, and the
    // first occurrence of each is replaced: "{T}/files" becomes the trusted base followed by
    // "/files". An address with no mark comes back unchanged.
    for (const auto& [mark, server] : {std::pair{"{T}", &TrustedServer}, std::pair{"{U}", &UntrustedServer}}) {
        const auto at = pattern.find(mark);
        if (at != std::string::npos) pattern.replace(at, 3, server().base());
    }
    return pattern;
}

// Base of all the worker tests. Both endpoints start on the plain file tree; a test that needs
// other ones calls UseEndpoints again before it posts the refresh.
class DownloadWorker : public testing::Test {
protected:
    void SetUp() override { UseEndpoints("{T}/files", "{T}/files"); }

    // The first base serves the release list, the second the VTX header. The CA file is the
    // trusted server's in every case, which is what makes a "{U}" address fail its certificate
    // check.
    static void UseEndpoints(const std::string& rest, const std::string& raw) {
        SetDownloadEndpoints(Address(rest), Address(raw), TrustedServer().ca_file());
    }

    // The last good catalogue files, as a previous refresh left them.
    static void StoreOldFiles() { StoreCatalogueFiles(kExampleReleases, kExampleHeader); }

    // Holds after a successful refresh alone: releases.etag is absent from what StoreOldFiles
    // leaves and appears with the new pair. The folder lists are compared whole and in order, so a
    // leftover side file in either folder fails the check as well.
    static void ExpectServedFilesStored() {
        EXPECT_EQ(file_text("Data/Github/releases.json"), Served(kReleasesRequestPath));
        EXPECT_EQ(file_text("Data/Github/common"), Served(kCommonRequestPath));
        EXPECT_EQ(folder_entries("Data/Github"), (std::vector<std::string>{"common", "releases.etag", "releases.json"}));
        EXPECT_EQ(folder_entries("Data/Temp"), std::vector<std::string>{});
    }

    // As a member of the base fixture it is built before, and destroyed after, both a worker local
    // to a test body and the worker_ member of ArchiveDownload.
    SimWorkdir dir_{false};
};

TEST_F(DownloadWorker, RefreshStoresBothFilesAndInstallsTheNewCatalogue) {
    StoreOldFiles();
    WorkerThread worker;
    // The worker first builds a catalogue from the stored files. Waiting for that one proves that
    // the served catalogue seen at the end came from the refresh and not from the start.
    EXPECT_TRUE(WaitFor([] { return CopyCatalogue() == ExampleCatalogue(); }, 5000)) << "first catalogue not built";
    EXPECT_EQ(worker.run(kDownloadRefresh, 1), 1);
    ExpectServedFilesStored();
    EXPECT_EQ(CopyCatalogue(), ServedCatalogue());
}

struct RefreshCase {
    const char* what;
    const char* rest;
    const char* raw;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of
// RefreshCase. Without it a failing row would be printed as raw bytes.
void PrintTo(const RefreshCase& row, std::ostream* out) { *out << row.what; }

class RefreshSucceeds : public DownloadWorker, public testing::WithParamInterface<RefreshCase> {};

TEST_P(RefreshSucceeds, StoresTheDocuments) {
    StoreOldFiles();
    // Set before the worker exists and before the command is posted, so the refresh sees this
    // row's addresses and not those from SetUp.
    UseEndpoints(GetParam().rest, GetParam().raw);
    WorkerThread worker;
    EXPECT_EQ(worker.run(kDownloadRefresh, 1), 1);
    ExpectServedFilesStored();
    EXPECT_EQ(CopyCatalogue(), ServedCatalogue());
}

// The number after /redirect/ is one less than the redirects it causes: /redirect/9 gives ten, the
// most the worker follows, while /redirect/10 in the failing rows gives eleven. The slow row waits
// 6 s, is redirected and waits another 6 s; its 12 s in total would fail if the 10 s limit covered
// the whole transfer.
INSTANTIATE_TEST_SUITE_P(Rows, RefreshSucceeds,
                         testing::Values(RefreshCase{"gzip", "{T}/gzip", "{T}/gzip"},
                                         RefreshCase{"deflate", "{T}/deflate", "{T}/deflate"},
                                         RefreshCase{"redirect_chain", "{T}/redirect/2/files", "{T}/redirect/0/files"},
                                         RefreshCase{"ten_redirects", "{T}/redirect/9/files", "{T}/files"},
                                         // Each wait for the server has its 10 s, a redirect's answer included.
                                         RefreshCase{"two_six_second_waits_across_a_redirect",
                                                     "{T}/slow/6000/redirect/0/slow/6000/files", "{T}/files"}),
                         RowName<RefreshCase>);

// A row spoils one of the two addresses and leaves the other good, so it also shows that one good
// answer is not stored by itself.
struct RefreshFailure {
    const char* what;
    const char* rest;
    const char* raw;
    const char* logged;  // what the log says of it; {RESET} is the fixture's rate-limit reset
};

void PrintTo(const RefreshFailure& row, std::ostream* out) { *out << row.what; }

class RefreshFails : public DownloadWorker, public testing::WithParamInterface<RefreshFailure> {};

// The old contents are read before the worker starts, and the first catalogue must be in place
// before the refresh. Otherwise the final comparison could not tell a catalogue that was kept from
// one built late.
TEST_P(RefreshFails, KeepsStoredFilesAndCatalogue) {
    StoreOldFiles();
    const std::string old_header = file_text("Data/Github/common");
    const std::string old_releases = file_text("Data/Github/releases.json");
    UseEndpoints(GetParam().rest, GetParam().raw);
    WorkerThread worker;
    ASSERT_TRUE(WaitFor([] { return CopyCatalogue() == ExampleCatalogue(); }, 5000));
    EXPECT_EQ(worker.run(kDownloadRefresh, 0), 0);
    // Neither file is replaced unless both answers are good.
    EXPECT_EQ(file_text("Data/Github/releases.json"), old_releases);
    EXPECT_EQ(file_text("Data/Github/common"), old_header);
    // No releases.etag may appear: an ETag kept from a failed refresh would describe a release
    // list that was not stored.
    EXPECT_EQ(folder_entries("Data/Github"), (std::vector<std::string>{"common", "releases.json"}));
    EXPECT_EQ(folder_entries("Data/Temp"), std::vector<std::string>{});
    EXPECT_EQ(CopyCatalogue(), ExampleCatalogue());

    std::string logged = GetParam().logged;
    // The reset time is formatted at run time because its text is in local time. The 7 is the
    // length of "{RESET}"; rows without the mark are searched for as written.
    if (const auto at = logged.find("{RESET}"); at != std::string::npos) {
        logged.replace(at, 7, local_time_text(kFixtureRateLimitReset));
    }
    const std::string log = dir_.log_text();
    EXPECT_NE(log.find(logged), std::string::npos) << logged << "\n" << log;
    // The message box's tool tip: the same words, with the file that failed.
    EXPECT_NE(log.find("ERROR " + failureReason.get()), std::string::npos) << failureReason.get();
    // The closing words are the same for every row, whichever of the two files failed.
    EXPECT_TRUE(failureReason.get().ends_with("; the stored release list and VTX header stay as they were"))
        << failureReason.get();
}

// 16777217 is 16 * 1024 * 1024 + 1, one byte past the limit. With a length announced, libcurl
// refuses the body itself (63); a chunked body announces none, so the limit shows up as a write
// error (23) while data arrives. The two port 1 rows rely on nothing listening there, and the 11 s
// wait is just past the 10 s allowed.
INSTANTIATE_TEST_SUITE_P(
    Rows, RefreshFails,
    testing::Values(
        RefreshFailure{"rate_limit_403", "{T}/status/403/rate-limit-403.json", "{T}/files",
                       "failed: HTTP 403 after 0 redirects, 277 bytes received; rate limit reached, it resets at {RESET}"},
        RefreshFailure{"server_error_500", "{T}/status/500/raw-404.txt", "{T}/files", "release list: HTTP 500"},
        RefreshFailure{"header_404", "{T}/files", "{T}/status/404/raw-404.txt", "VTX header: HTTP 404"},
        // Answers with a 2xx that are no such file: a moved notice, a page of junk.
        RefreshFailure{"release_list_is_an_object", "{T}/status/200/rate-limit-403.json", "{T}/files",
                       "release list: the answer is no JSON array of releases"},
        RefreshFailure{"header_without_start_marker", "{T}/files", "{T}/status/200/raw-404.txt",
                       "VTX header: the answer has no line \"/* define VTX ID start */\""},
        RefreshFailure{"release_list_past_16_MiB", "{T}/large/16777217", "{T}/files",
                       "releases failed: the answer is larger than 16 MiB, the limit for it (libcurl 63)"},
        RefreshFailure{"release_list_past_16_MiB_in_chunks", "{T}/chunked/large/16777217", "{T}/files",
                       "releases failed: the answer is larger than 16 MiB, the limit for it (libcurl 23); HTTP 200"},
        RefreshFailure{"redirect_to_http", "{T}/to-http/files", "{T}/files",
                       "Protocol \"http\" not supported or disabled in libcurl (libcurl 1); HTTP 302 after 1 redirect,"},
        RefreshFailure{"eleven_redirects", "{T}/redirect/10/files", "{T}/files", "Maximum (10) redirects followed"},
        RefreshFailure{"dropped_mid_body", "{T}/drop", "{T}/files", "transfer closed with "},
        RefreshFailure{"header_dropped_mid_body", "{T}/files", "{T}/drop", "VTX header: transfer closed with "},
        RefreshFailure{"untrusted_certificate", "{U}/files", "{T}/files",
                       "release list: SSL certificate problem: unable to get local issuer certificate"},
        RefreshFailure{"plain_http_address", "http://127.0.0.1:1/files", "{T}/files",
                       "fetch http://127.0.0.1:1/files/repos/nim-brel/nimbrel-vtx/releases failed: Protocol"},
        RefreshFailure{"connection_refused", "https://127.0.0.1:1", "{T}/files", "Couldn't connect to server (libcurl 7)"},
        RefreshFailure{"malformed_address", "https://", "{T}/files", "release list: Could not resolve host"},
        // The slow rows: the server stops sending, or does not answer, for longer than the 10 s allowed.
        RefreshFailure{"stalled_mid_body", "{T}/stall", "{T}/files",
                       "no data from the server for 10 s (libcurl 42); HTTP 200 after 0 redirects, "},
        RefreshFailure{"one_eleven_second_wait", "{T}/slow/11000/files", "{T}/files",
                       "release list: no data from the server for 10 s"}),
    RowName<RefreshFailure>);

// Nothing is stored beforehand and both addresses refuse the connection. The folders exist all the
// same because a refresh makes them before its first fetch, and the catalogue stays equal to an
// empty one.
TEST_F(DownloadWorker, RefreshWithoutNetworkOnFirstStartMakesTheFoldersOnly) {
    UseEndpoints("https://127.0.0.1:1", "https://127.0.0.1:1");
    WorkerThread worker;
    EXPECT_EQ(worker.run(kDownloadRefresh, 0), 0);
    EXPECT_EQ(folder_entries("Data/Github"), std::vector<std::string>{});
    EXPECT_EQ(folder_entries("Data/Temp"), std::vector<std::string>{});
    EXPECT_TRUE(fs::is_directory("Data/Github"));
    EXPECT_TRUE(fs::is_directory("Data/Temp"));
    EXPECT_EQ(CopyCatalogue(), FirmwareCatalogue{});
}

// Here the rename over the stored file fails: it is a folder.
TEST_F(DownloadWorker, FailedReplaceLeavesNoSideCopy) {
    StoreOldFiles();
    fs::remove("Data/Github/releases.json");
    // write_file makes the missing parent folder, so releases.json becomes a folder with something
    // in it, which a file cannot be renamed over. Both downloads succeed here; the failure comes
    // when the pair is put in place.
    write_file("Data/Github/releases.json/keep", {'k'});
    WorkerThread worker;
    EXPECT_EQ(worker.run(kDownloadRefresh, 0), 0);
    EXPECT_EQ(folder_entries("Data/Github"), (std::vector<std::string>{"common", "releases.json"}));
    EXPECT_EQ(file_text("Data/Github/releases.json/keep"), "k");
    EXPECT_EQ(folder_entries("Data/Temp"), std::vector<std::string>{});
}

// A store cut short and not yet finished: its ETag would go out beside the release list of
// another time, so the refresh asks for nothing until the store can be finished.
TEST_F(DownloadWorker, AStoreLeftHalfDoneIsFinishedBeforeAnythingIsFetched) {
    StoreOldFiles();
    const std::string pending_releases = FixtureText("releases.json");
    // Data/Github/.new holds the pair waiting to be put in place. The release list can move, but
    // common is blocked by a folder that is not empty, so the store stays half done whatever the
    // worker tries.
    write_file("Data/Github/.new/releases.json", {pending_releases.begin(), pending_releases.end()});
    write_file("Data/Github/.new/common", {'x'});
    fs::remove("Data/Github/common");
    write_file("Data/Github/common/in-the-way", {'k'});
    {
        // Scoped so that this worker is gone before the obstacle is removed and a second one
        // starts on the same files.
        WorkerThread worker;
        EXPECT_EQ(worker.run(kDownloadRefresh, 0), 0);
    }
    EXPECT_NE(failureReason.get().find("the last pair stored waits to be put in place, so nothing was fetched"),
              std::string::npos)
        << failureReason.get();
    EXPECT_EQ(dir_.log_text().find("fetch https://"), std::string::npos) << dir_.log_text();
    // The half that could be moved was moved, even though the other half is still stuck.
    EXPECT_EQ(file_text("Data/Github/releases.json"), pending_releases);

    // With the way clear, the next refresh gets through. The waiting header was a single 'x', so
    // finding the served one afterwards shows that the fetch ran as well.
    fs::remove_all("Data/Github/common");
    WorkerThread worker;
    EXPECT_EQ(worker.run(kDownloadRefresh, 1), 1);
    ExpectServedFilesStored();
}

class ArchiveDownload : public DownloadWorker {
protected:
    // The link, target and digest are set before the command is posted, since the worker reads
    // them once it serves it. The digest is written even when empty, so that one from an earlier
    // call does not carry over to the next.
    int Download(const std::string& address, int expected, const std::string& digest = "") {
        downloadLink.set(Address(address));
        localTemp.set(kArchive);
        downloadDigest.set(digest);
        return worker_.run(kDownloadArchive, expected);
    }
    // Constructed with the fixture, hence before SetUp sets the endpoints, and destroyed before
    // dir_.
    WorkerThread worker_;
};

TEST_F(ArchiveDownload, ReplacesThePreviousArchiveAndUnpacksIt) {
    // Also creates Data/Temp, which an archive download does not make for itself.
    write_file(kArchive, {'o', 'l', 'd', ' ', 'a', 'r', 'c', 'h', 'i', 'v', 'e'});
    EXPECT_EQ(Download("{T}/redirect/1/files/archive/alpha_race.zip", 1), 1);
    EXPECT_EQ(file_text(kArchive), Served("archive/alpha_race.zip"));
    EXPECT_EQ(unpackedFirmware.get(), std::string("./Data/Temp/") + kServedFirmware);
    // The zero byte and 0xFF show that the firmware is unpacked as binary, neither cut at a null
    // nor translated as text.
    EXPECT_EQ(read_file(unpackedFirmware.get()), (std::vector<uint8_t>{'f', 'w', 0x00, 0xFF, 0x5A}));
}

// The digest the release list publishes decides: a differing archive never takes the place of
// fw.zip, nor is anything of it unpacked; one without a digest loads, and the log says it was
// not checked; one with a digest that cannot be checked does not load. Nor does an answer past
// the limit for an archive.
TEST_F(ArchiveDownload, PublishedDigestIsChecked) {
    const std::string real = Sha256::of(Served("archive/alpha_race.zip"));
    std::string other = real;
    // Changes one digit and keeps the text at 64 hex digits, so the row fails on the comparison
    // and not on the format.
    other[0] = other[0] == '0' ? '1' : '0';
    // The digest is handed over as JSON text, quotes included. That is how a bare 256 can stand
    // for a number, and an empty text for no digest at all.
    const auto published = [](const std::string& text) { return "\"" + text + "\""; };
    struct Row {
        const char* name;
        const char* address;
        std::string digest;
        int success;
        const char* logged;
    };
    // 67108865 is 64 * 1024 * 1024 + 1. substr(1) drops one digit and leaves 63. The sha512 row
    // doubles the digest to 128 digits, the right length for that hash, so its prefix is what gets
    // it refused. The row cut short carries the correct digest and must still report the transfer.
    const Row rows[] = {
        {"digest matches", "{T}/files/archive/alpha_race.zip", published("sha256:" + real), 1, "matches the release list"},
        {"digest differs", "{T}/files/archive/alpha_race.zip", published("sha256:" + other), 0,
         "archive: SHA-256 differs from the release list's: expected "},
        {"no digest published", "{T}/files/archive/alpha_race.zip", "", 1,
         "archive not checked: the release list publishes no SHA-256 for it"},
        {"body cut short", "{T}/drop/archive/alpha_race.zip", published("sha256:" + real), 0, "archive: transfer closed with "},
        {"digest of 63 digits", "{T}/files/archive/alpha_race.zip", published("sha256:" + real.substr(1)), 0,
         "which is no SHA-256 (\"sha256:\" and 64 hex digits); not loaded"},
        {"digest with an upper-case prefix", "{T}/files/archive/alpha_race.zip", published("SHA256:" + real), 0,
         "archive: the release list gives \"SHA256:"},
        {"digest of another hash", "{T}/files/archive/alpha_race.zip", published("sha512:" + real + real), 0,
         "archive: the release list gives \"sha512:"},
        {"digest is a number", "{T}/files/archive/alpha_race.zip", "256", 0, "archive: the release list gives 256 as its digest"},
        {"archive past 64 MiB", "{T}/large/67108865", "", 0, "failed: the answer is larger than 64 MiB, the limit for it (libcurl 63)"},
        {"archive past 64 MiB in chunks", "{T}/chunked/large/67108865", "", 0,
         "failed: the answer is larger than 64 MiB, the limit for it (libcurl 23)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // One worker serves all the rows, so the folder is emptied between them: files from a
        // loaded row would spoil the listing of the next. It has to be made again, or the download
        // would fail for want of it.
        fs::remove_all("Data/Temp");
        fs::create_directories("Data/Temp");
        EXPECT_EQ(Download(row.address, row.success, row.digest), row.success);
        EXPECT_EQ(folder_entries("Data/Temp"), row.success == 1 ? (std::vector<std::string>{kServedFirmware, "fw.zip"})
                                                               : std::vector<std::string>{});
        EXPECT_NE(dir_.log_text().find(row.logged), std::string::npos) << row.logged;
    }
    EXPECT_NE(dir_.log_text().find("expected " + other + ", got " + real), std::string::npos);
}

// Unlike a refresh, which keeps the old files, a failed archive download also removes the archive
// that was there before, so a stale fw.zip cannot pass for the one asked for.
TEST_F(ArchiveDownload, ErrorAnswerLeavesNoArchive) {
    write_file(kArchive, {'o', 'l', 'd'});
    EXPECT_EQ(Download("{T}/status/404/raw-404.txt", 0), 0);
    EXPECT_FALSE(fs::exists(kArchive));
}

// Asset addresses redirect to storage with signed queries: the log keeps the address only.
TEST_F(ArchiveDownload, LogShowsTheAddressWithoutItsQuery) {
    fs::create_directories("Data/Temp");
    EXPECT_EQ(Download("{T}/files/archive/alpha_race.zip?token=s3cret#part", 1), 1);
    const std::string log = dir_.log_text();
    EXPECT_NE(log.find("/files/archive/alpha_race.zip: HTTP 200 after 0 redirects, "), std::string::npos) << log;
    EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
}

// A refresh makes its folders; an archive download expects Data/Temp to be there and must not
// create it.
TEST_F(ArchiveDownload, WithoutTempFolderFailsAndCreatesNothing) {
    EXPECT_EQ(Download("{T}/files/archive/alpha_race.zip", 0), 0);
    // The log's folder is the only one, made when the log started.
    EXPECT_EQ(folder_entries("."), (std::vector<std::string>{"Data", "sim"}));
    EXPECT_EQ(folder_entries("Data"), std::vector<std::string>{"Log"});
}

TEST_F(ArchiveDownload, IdentifiesItselfAndOffersCompression) {
    fs::create_directories("Data/Temp");
    // The echoed request is no zip archive, so the load fails; the body stays in fw.zip.
    EXPECT_EQ(Download("{T}/headers", 0), 0);
    const std::string request = file_text(kArchive);
    // NIMBREL_VERSION has to be a string literal to join its neighbours here. The newline in the
    // pattern makes the version the end of the header line.
    EXPECT_NE(request.find("User-Agent: NimbrelProgrammer/" NIMBREL_VERSION "\n"), std::string::npos) << request;
    EXPECT_NE(request.find("gzip"), std::string::npos) << request;
    EXPECT_NE(request.find("deflate"), std::string::npos) << request;
}

TEST_F(DownloadWorker, ExitRequestDuringRefreshLetsItFinish) {
    UseEndpoints("{T}/slow/500/files", "{T}/files");
    WorkerThread worker;
    // run() gives back a result, so it cannot be used to post a second command midway; the mailbox
    // is worked by hand. Clearing success first means that the 1 found later comes from this
    // refresh.
    success.store(0);
    PostDownloadCommand(kDownloadRefresh);
    // The refresh makes the folders before its first fetch, which the server holds back.
    ASSERT_TRUE(WaitFor([] { return fs::is_directory("Data/Temp"); }, 5000));
    PostDownloadCommand(kDownloadExit);
    ASSERT_TRUE(worker.ended_within(30000));
    // The exit code replaced the refresh code while the refresh was running. Finishing the refresh
    // must not clear the mailbox, or the request to exit would be lost and the thread would go on.
    EXPECT_EQ(downloadCommand.load(), kDownloadExit);
    EXPECT_EQ(success.load(), 1);
    ExpectServedFilesStored();
    EXPECT_EQ(CopyCatalogue(), ServedCatalogue());
}

TEST_F(DownloadWorker, ExitRequestBeforeStartStillBuildsTheFirstCatalogue) {
    StoreOldFiles();
    // The exit code is there from the start, so the catalogue has to be built from the stored
    // files before the mailbox is first acted on.
    WorkerThread worker(kDownloadExit);
    ASSERT_TRUE(worker.ended_within(5000));
    EXPECT_EQ(CopyCatalogue(), ExampleCatalogue());
    EXPECT_EQ(downloadCommand.load(), kDownloadExit);
}

TEST_F(DownloadWorker, UnknownCodeStaysAndIsNotServed) {
    WorkerThread worker;
    // A command that fails at once shows the worker is past its start and serving its mailbox.
    downloadLink.set("");
    localTemp.set(kArchive);
    ASSERT_EQ(worker.run(kDownloadArchive, 0), 0);
    PostDownloadCommand(7);
    // Nothing is meant to happen, so there is no condition to wait for; a fixed sleep gives the
    // worker about six chances to pick up the code.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));  // several 10 ms ticks
    EXPECT_EQ(downloadCommand.load(), 7);
    // Neither Github nor Temp was made, so the code was not taken for a refresh either.
    EXPECT_EQ(folder_entries("Data"), std::vector<std::string>{"Log"});
}

}  // namespace
