// One HTTPS fetch into memory, then into a local file.
#include "Fetch.h"

#include <curl/curl.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "Download.h"
#include "version.h"

namespace {

constexpr char kUserAgent[] = "NimbrelProgrammer/" NIMBREL_VERSION;
constexpr long kConnectTimeoutS = 10;
// Ten seconds without a byte from the server ends the fetch; a slow but moving transfer has no
// limit. libcurl's own low-speed check averages over a window and trips only after about 16 s.
constexpr auto kStallLimit = std::chrono::seconds(10);
// The release assets redirect once or twice to a storage host; ten leaves room and ends loops.
constexpr long kMaxRedirects = 10;

constexpr char kRestBase[] = "https://api.github.com";
constexpr char kRawBase[] = "https://raw.githubusercontent.com";

SharedText rest_base{kRestBase};
SharedText raw_base{kRawBase};
SharedText ca_file;  // empty: the system's trusted authorities

struct EasyCleanup {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;

size_t AppendBody(char* data, size_t size, size_t count, void* body) {
    // No exception may cross libcurl's C frames; a short count makes it abort the transfer.
    try {
        static_cast<std::string*>(body)->append(data, size * count);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    return size * count;
}

// When the body last grew; libcurl asks about once a second, also while nothing arrives.
struct StallWatch {
    curl_off_t received = 0;
    std::chrono::steady_clock::time_point last_data = std::chrono::steady_clock::now();
};

int WatchForStall(void* watch_data, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t) {
    auto& watch = *static_cast<StallWatch*>(watch_data);
    const auto now = std::chrono::steady_clock::now();
    if (dlnow != watch.received) {
        watch.received = dlnow;
        watch.last_data = now;
        return 0;
    }
    return now - watch.last_data >= kStallLimit ? 1 : 0;  // non-zero aborts the transfer
}

// Sets every option of one GET; false when libcurl refuses one.
bool Configure(CURL* handle, const std::string& address, std::string& body, StallWatch& watch,
               const std::string& ca) {
    bool ok = true;
    auto set = [&](CURLoption option, auto value) { ok = ok && curl_easy_setopt(handle, option, value) == CURLE_OK; };
    set(CURLOPT_URL, address.c_str());
    // The body is collected in memory; the local file is touched only once all of it is there.
    set(CURLOPT_WRITEFUNCTION, AppendBody);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&body));
    // Timeouts must not use signals: this runs on a worker thread beside the window.
    set(CURLOPT_NOSIGNAL, 1L);
    // A firmware image from plain http could be swapped on the way; https only, redirects too.
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    // Release assets are served from another host behind a redirect.
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, kMaxRedirects);
    // Verify the server and its name; a forged catalogue could point at any archive.
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    if (!ca.empty()) set(CURLOPT_CAINFO, ca.c_str());
    // Offer every encoding libcurl can undo (gzip, deflate): the body arrives as the document.
    set(CURLOPT_ACCEPT_ENCODING, "");
    set(CURLOPT_CONNECTTIMEOUT, kConnectTimeoutS);
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_XFERINFOFUNCTION, WatchForStall);
    set(CURLOPT_XFERINFODATA, static_cast<void*>(&watch));
    // The REST service refuses requests without one.
    set(CURLOPT_USERAGENT, kUserAgent);
    return ok;
}

// The body of a 2xx answer; nothing on any failure or any other final status.
std::optional<std::string> Fetch(const std::string& address) {
    const EasyHandle handle(curl_easy_init());
    if (!handle) return std::nullopt;
    std::string body;
    StallWatch watch;
    if (!Configure(handle.get(), address, body, watch, ca_file.get())) return std::nullopt;
    if (curl_easy_perform(handle.get()) != CURLE_OK) return std::nullopt;
    long status = 0;
    if (curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) return std::nullopt;
    // An error answer (a rate-limit message, a 404 page) is no catalogue and no firmware.
    if (status < 200 || status > 299) return std::nullopt;
    return body;
}

}  // namespace

int DownloadOnlineFile(const std::string& OnlinePath, const std::string& LocalPath) {
    const auto body = Fetch(OnlinePath);
    if (!body) return 0;
    std::ofstream out(LocalPath, std::ios::binary | std::ios::trunc);
    out.write(body->data(), static_cast<std::streamsize>(body->size()));
    out.close();
    return out ? 1 : 0;
}

std::string ReleasesAddress() { return rest_base.get() + "/repos/nim-brel/nimbrel-vtx/releases"; }
std::string CommonAddress() { return raw_base.get() + "/nim-brel/nimbrel-vtx/main/src/common.h"; }

void SetDownloadEndpoints(std::string rest, std::string raw, std::string ca) {
    rest_base.set(rest.empty() ? kRestBase : std::move(rest));
    raw_base.set(raw.empty() ? kRawBase : std::move(raw));
    ca_file.set(std::move(ca));
}
