// The download worker "download_file" and its mailbox: it refreshes the stored catalogue files
// from the hosting service and fetches firmware archives.
#pragma once

#include <atomic>
#include <string>

#include "Paths.h"
#include "SharedText.h"

// The download mailbox: 0 idle, 1 refresh, 2 archive download (fetched, checked against its
// published digest and unpacked, so the front end only takes the firmware path), 255 exit request.
extern std::atomic<int> downloadCommand;
extern SharedText downloadLink;
extern SharedText localTemp;
// Argument of command 2 beside downloadLink: the SHA-256 (64 lower-case hex digits) that the
// release list publishes for the archive, empty when it publishes none.
extern SharedText downloadDigest;
// Result of a successful command 2: the member of the archive that became the firmware, as a
// path below ./Data/Temp/.
extern SharedText unpackedFirmware;
extern std::atomic<int> success;
// Why the last command 1 or 2 failed, in the words of the log ("" after a success); written
// before the mailbox is cleared, like success.
extern SharedText failureReason;

inline constexpr int kDownloadIdle = 0;
inline constexpr int kDownloadRefresh = 1;
inline constexpr int kDownloadArchive = 2;
inline constexpr int kDownloadExit = 255;

// Writes a code into the download mailbox (a release store, after the arguments) and wakes the
// worker, which sleeps until then: every writer of the mailbox goes through here.
void PostDownloadCommand(int code);

// Creates both folders with any missing parents.
void DetectLocalPath();
// One HTTPS GET; the body is written to LocalPath only when the final answer is 2xx. 1 or 0.
// A failure's reason is left in `reason`; when `sha256` is given, the SHA-256 of the bytes
// written goes there.
int DownloadOnlineFile(const std::string& OnlinePath, const std::string& LocalPath, std::string& reason,
                       std::string* sha256 = nullptr);
// Fetch into ./Data/Temp/, then replace the stored file in ./Data/Github/. 1 or 0.
int DownloadReleases();
int DownloadCommon();
// The worker "download_file": builds the first catalogue, then serves the mailbox until it finds
// the exit request. It sleeps until a writer wakes it, and looks at the mailbox at least once a
// second whatever happens, so a store that bypassed PostDownloadCommand is still served.
void DownloadThreadProc();
