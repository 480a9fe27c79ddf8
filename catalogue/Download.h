// The download worker "download_file" and its mailbox: it refreshes the stored catalogue files
// from the hosting service and fetches firmware archives.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "Paths.h"
#include "SharedText.h"

class ReplacingFile;

// The download mailbox: 0 idle, 1 refresh, 2 archive download (fetched, checked against its
// published digest and unpacked, so the front end only takes the firmware path), 255 exit request.
extern std::atomic<int> downloadCommand;
extern SharedText downloadLink;
extern SharedText localTemp;
// Argument of command 2 beside downloadLink: the digest that the release list publishes for the
// archive, as its JSON text (ArchiveLink::sha256); empty when it publishes none.
extern SharedText downloadDigest;
// Result of a successful command 2: the member of the archive that became the firmware, as a
// path below ./Data/Temp/, and the SHA-256 of its bytes as they were unpacked.
extern SharedText unpackedFirmware;
extern SharedText unpackedFirmwareSha256;
extern std::atomic<int> success;
// Why the last command 1 or 2 failed, in the words of the log ("" after a success); written
// before the mailbox is cleared, like success.
extern SharedText failureReason;
// Whether that failure was this computer's: a file or folder below ./Data/ that could not be
// written or read back (a read-only folder, a full disk), not the network or the catalogue.
extern std::atomic<bool> failedOnDisk;

// Why the stored release list is damaged, as the worker found it building its first catalogue
// (BuildCatalogue's `damage`); "" when it is not. Set before that catalogue is installed.
extern SharedText storedCatalogueDamage;

// Set by a front end that must end now (the command line on a stop request): a fetch in flight
// ends within about a second, and every later one at once, as failed with the reason "stopped".
extern std::atomic<bool> downloadStopped;

inline constexpr int kDownloadIdle = 0;
inline constexpr int kDownloadRefresh = 1;
inline constexpr int kDownloadArchive = 2;
inline constexpr int kDownloadExit = 255;

// Writes a code into the download mailbox (a release store, after the arguments) and wakes the
// worker, which sleeps until then: every writer of the mailbox goes through here.
void PostDownloadCommand(int code);

// The largest answers taken. A release page runs to a few hundred KiB and the header to a few
// KiB; an archive holds a 64 KiB image and some notes. Anything far beyond is no catalogue and
// no firmware, and must not fill the disk.
inline constexpr std::uint64_t kCatalogueFileLimit = std::uint64_t{16} << 20;
inline constexpr std::uint64_t kArchiveFileLimit = std::uint64_t{64} << 20;

struct FetchRequest {
    std::string address;
    std::uint64_t max_bytes;  // an answer whose body would pass this fails
    // The ETag of the copy stored from an earlier answer: sent as If-None-Match, so that an
    // unchanged document comes back as a 304 without a body.
    std::string if_none_match = {};
    // Sends the hosting service's API token (ApiToken()) when one is set and the address is on the
    // REST host; never to another host, a redirect's included.
    bool with_api_token = false;
};

// What came besides the body.
struct FetchAnswer {
    std::string sha256;         // of the body written
    std::string etag;           // the final answer's ETag header, "" when it gave none
    bool not_modified = false;  // a 304 to if_none_match: nothing was written
};

// The hosting service's API token from NIMBREL_GITHUB_TOKEN, else GITHUB_TOKEN; "" when neither
// is set. With it the service allows 5,000 requests an hour instead of 60 for one address.
std::string ApiToken();

// Creates both folders with any missing parents; why not, when one cannot be made ("" when both
// are there).
std::string DetectLocalPath();
// One HTTPS GET, its body written into `file` as it arrives; 1 when the final answer is 2xx and
// came whole, or a 304 to the request's If-None-Match; else 0 with the reason in `reason`. The file
// is not committed: the caller checks what came first. `answer` gets the body's SHA-256, the
// ETag, and whether the answer was a 304.
int DownloadOnlineFile(const FetchRequest& request, ReplacingFile& file, std::string& reason, FetchAnswer& answer);
// The worker "download_file": builds the first catalogue, then serves the mailbox until it finds
// the exit request. It sleeps until a writer wakes it, and looks at the mailbox at least once a
// second whatever happens, so a store that bypassed PostDownloadCommand is still served.
void DownloadThreadProc();
