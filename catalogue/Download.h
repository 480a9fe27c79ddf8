// The download worker "download_file" and its mailbox: it refreshes the stored catalogue files
// from the hosting service and fetches firmware archives.
#pragma once

#include <atomic>
#include <string>

#include "Paths.h"
#include "SharedText.h"

// The download mailbox: 0 idle, 1 refresh, 2 archive download, 255 exit request.
extern std::atomic<int> downloadCommand;
extern SharedText downloadLink;
extern SharedText localTemp;
extern std::atomic<int> success;
// Why the last command 1 or 2 failed, in the words of the log ("" after a success); written
// before the mailbox is cleared, like success.
extern SharedText failureReason;

inline constexpr int kDownloadIdle = 0;
inline constexpr int kDownloadRefresh = 1;
inline constexpr int kDownloadArchive = 2;
inline constexpr int kDownloadExit = 255;

// Creates both folders with any missing parents.
void DetectLocalPath();
// One HTTPS GET; the body is written to LocalPath only when the final answer is 2xx. 1 or 0.
int DownloadOnlineFile(const std::string& OnlinePath, const std::string& LocalPath);
// The same, leaving the reason of a failure in `reason`.
int DownloadOnlineFile(const std::string& OnlinePath, const std::string& LocalPath, std::string& reason);
// Fetch into ./Data/Temp/, then replace the stored file in ./Data/Github/. 1 or 0.
int DownloadReleases();
int DownloadCommon();
// The worker "download_file": builds the first catalogue, then serves the mailbox every 10 ms
// until it finds the exit request.
void DownloadThreadProc();
