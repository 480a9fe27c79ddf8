// One HTTPS fetch, streamed into a new file beside the local one as the body arrives.
#include "Fetch.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include "Download.h"
#include "Log.h"
#include "ReplacingFile.h"
#include "Sha256.h"
#include "version.h"

namespace {

constexpr char kUserAgent[] = "NimbrelProgrammer/" NIMBREL_VERSION;
// Ten seconds for setting up a connection (libcurl's connect time-out covers TCP and TLS), and
// ten seconds for each wait for data from the server once a request is out; header lines and
// redirect answers count as data. A slow but moving transfer has no limit. libcurl's own
// low-speed check averages over a window and trips only after about 16 s.
constexpr auto kWaitLimit = std::chrono::seconds(10);
// The release assets redirect once or twice to a storage host; ten leaves room and ends loops.
constexpr long kMaxRedirects = 10;

constexpr char kRestBase[] = "https://api.github.com";
constexpr char kRawBase[] = "https://raw.githubusercontent.com";

SharedText rest_base{kRestBase};
SharedText raw_base{kRawBase};
SharedText ca_file;  // empty: the system's trusted authorities
SharedText host_addresses;  // CURLOPT_RESOLVE entries, one a line; empty: the resolver's answer

struct EasyCleanup {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;

struct ListCleanup {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using TextList = std::unique_ptr<curl_slist, ListCleanup>;

// The lines of `text` as a libcurl list; empty when there are none or libcurl is out of memory.
TextList ListOfLines(const std::string& text) {
    TextList list;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = std::min(text.find('\n', start), text.size());
        curl_slist* longer = curl_slist_append(list.get(), text.substr(start, end - start).c_str());
        if (longer == nullptr) return {};
        list.release();
        list.reset(longer);
        start = end + 1;
    }
    return list;
}

// One request's progress: where the body goes and how much of it came, when the server last
// sent anything, and what the last answer's headers said of the rate limit.
struct Transfer {
    Transfer(ReplacingFile& into, std::uint64_t max_bytes) : file(into), limit(max_bytes) {}

    ReplacingFile& file;
    Sha256 hash;
    std::uint64_t limit;
    std::uint64_t received = 0;
    bool too_large = false;
    // Waiting for the server: from the moment a request is out until its answer ends. While a
    // connection is being set up, the connect time-out rules instead.
    bool waiting = false;
    std::chrono::steady_clock::time_point last_data = std::chrono::steady_clock::now();
    bool redirecting = false;  // the answer being read is a 3xx
    std::string rate_limit_remaining;
    std::string rate_limit_reset;
    std::string etag;

    void heard() { last_data = std::chrono::steady_clock::now(); }
};

// A short count makes libcurl abort the transfer. A chunked answer says nothing of its length up
// front, so the count kept here is what holds every answer to its limit.
size_t WriteBody(char* data, size_t size, size_t count, void* transfer_data) {
    auto& transfer = *static_cast<Transfer*>(transfer_data);
    transfer.heard();
    const size_t bytes = size * count;
    if (transfer.received + bytes > transfer.limit) {
        transfer.too_large = true;
        return 0;
    }
    if (!transfer.file.write(data, bytes)) return 0;
    // Hashed from the very bytes that go into the file: a check covers exactly what is written.
    transfer.hash.update(data, bytes);
    transfer.received += bytes;
    return bytes;
}

std::string Lowered(std::string_view text) {
    std::string lowered(text);
    for (char& c : lowered) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return lowered;
}

std::string Trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

size_t ReadHeader(char* data, size_t size, size_t count, void* transfer_data) {
    auto& transfer = *static_cast<Transfer*>(transfer_data);
    transfer.heard();
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        // A new answer: a redirect's headers say nothing of the final one's rate limit.
        const auto space = line.find(' ');
        transfer.redirecting = space != std::string_view::npos && line.substr(space + 1).starts_with("3");
        transfer.rate_limit_remaining.clear();
        transfer.rate_limit_reset.clear();
        transfer.etag.clear();
    } else if (line == "\r\n" || line == "\n") {
        // After a redirect's headers libcurl may set up a new connection: no wait for data.
        if (transfer.redirecting) transfer.waiting = false;
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
        const std::string name = Lowered(line.substr(0, colon));
        if (name == "x-ratelimit-remaining") transfer.rate_limit_remaining = Trimmed(line.substr(colon + 1));
        if (name == "x-ratelimit-reset") transfer.rate_limit_reset = Trimmed(line.substr(colon + 1));
        if (name == "etag") transfer.etag = Trimmed(line.substr(colon + 1));
    }
    return size * count;
}

// Called once a connection stands and a request is about to go out, for every request of a
// redirect chain: from here on the server has ten seconds for each wait.
int RequestGoesOut(void* transfer_data, char*, char*, int, int) {
    auto& transfer = *static_cast<Transfer*>(transfer_data);
    transfer.waiting = true;
    transfer.heard();
    return CURL_PREREQFUNC_OK;
}

// libcurl asks about once a second, also while nothing arrives; non-zero aborts the transfer.
int WatchForStall(void* transfer_data, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto& transfer = *static_cast<Transfer*>(transfer_data);
    if (downloadStopped.load(std::memory_order_relaxed)) return 1;
    return transfer.waiting && std::chrono::steady_clock::now() - transfer.last_data >= kWaitLimit ? 1 : 0;
}

struct UrlCleanup {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// The host and port of an address, as libcurl parses it ("" when it cannot).
std::string HostOf(const std::string& address) {
    const std::unique_ptr<CURLU, UrlCleanup> url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, address.c_str(), 0) != CURLUE_OK) return {};
    std::string host_port;
    for (const CURLUPart part : {CURLUPART_HOST, CURLUPART_PORT}) {
        char* text = nullptr;
        if (curl_url_get(url.get(), part, &text, part == CURLUPART_PORT ? CURLU_DEFAULT_PORT : 0) != CURLUE_OK) return {};
        host_port += Lowered(text) + (part == CURLUPART_HOST ? ":" : "");
        curl_free(text);
    }
    return host_port;
}

// Sets every option of one GET; false when libcurl refuses one.
bool Configure(CURL* handle, const std::string& address, Transfer& transfer, char* error_text,
               const std::string& ca, curl_slist* resolve) {
    bool ok = true;
    auto set = [&](CURLoption option, auto value) { ok = ok && curl_easy_setopt(handle, option, value) == CURLE_OK; };
    set(CURLOPT_URL, address.c_str());
    set(CURLOPT_ERRORBUFFER, error_text);
    // The body goes to disk as it comes: a large answer never sits in memory.
    set(CURLOPT_WRITEFUNCTION, WriteBody);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
    // An answer that gives a length beyond the limit is refused before its body.
    set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(transfer.limit));
    set(CURLOPT_HEADERFUNCTION, ReadHeader);
    set(CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
    set(CURLOPT_PREREQFUNCTION, RequestGoesOut);
    set(CURLOPT_PREREQDATA, static_cast<void*>(&transfer));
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
    if (resolve != nullptr) set(CURLOPT_RESOLVE, resolve);
    // Offer every encoding libcurl can undo (gzip, deflate): the body arrives as the document.
    set(CURLOPT_ACCEPT_ENCODING, "");
    set(CURLOPT_CONNECTTIMEOUT, static_cast<long>(kWaitLimit.count()));
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_XFERINFOFUNCTION, WatchForStall);
    set(CURLOPT_XFERINFODATA, static_cast<void*>(&transfer));
    // The REST service refuses requests without one.
    set(CURLOPT_USERAGENT, kUserAgent);
    return ok;
}

// The address as the log shows it: a query may carry a signed download token.
std::string WithoutQuery(const std::string& address) { return address.substr(0, address.find_first_of("?#")); }

// The rate-limit reset as local time, when the answer says the limit is used up.
std::string RateLimitNote(const Transfer& transfer, long status) {
    if ((status != 403 && status != 429) || transfer.rate_limit_remaining != "0") return {};
    char* end = nullptr;
    const long long reset = std::strtoll(transfer.rate_limit_reset.c_str(), &end, 10);
    if (transfer.rate_limit_reset.empty() || *end != '\0') return "; rate limit reached";
    return "; rate limit reached, it resets at " + local_time_text(static_cast<std::time_t>(reset));
}

// Why a transfer that libcurl ended with `result` failed.
std::string FailureText(CURLcode result, const Transfer& transfer, const char* error_text) {
    if (transfer.too_large || result == CURLE_FILESIZE_EXCEEDED) {
        return format_text("the answer is larger than %llu MiB, the limit for it",
                           static_cast<unsigned long long>(transfer.limit >> 20));
    }
    if (!transfer.file.good()) return transfer.file.error();
    if (result == CURLE_ABORTED_BY_CALLBACK) {
        return downloadStopped.load(std::memory_order_relaxed) ? "stopped" : "no data from the server for 10 s";
    }
    return error_text[0] != '\0' ? error_text : curl_easy_strerror(result);
}

// The conditional request and the token, on top of Configure's options.
bool ConfigureRequest(CURL* handle, const FetchRequest& request, const std::string& token, TextList& headers) {
    bool ok = true;
    auto set = [&](CURLoption option, auto value) { ok = ok && curl_easy_setopt(handle, option, value) == CURLE_OK; };
    if (!request.if_none_match.empty()) {
        headers = ListOfLines("If-None-Match: " + request.if_none_match);
        set(CURLOPT_HTTPHEADER, headers.get());
    }
    if (!token.empty()) {
        // libcurl sends credentials to the first host alone; a redirect elsewhere goes without.
        set(CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BEARER));
        set(CURLOPT_XOAUTH2_BEARER, token.c_str());
        set(CURLOPT_UNRESTRICTED_AUTH, 0L);
    }
    return ok;
}

}  // namespace

std::string ApiToken() {
    for (const char* name : {"NIMBREL_GITHUB_TOKEN", "GITHUB_TOKEN"}) {
        const char* token = std::getenv(name);
        if (token != nullptr && *token != '\0') return token;
    }
    return {};
}

int DownloadOnlineFile(const FetchRequest& request, ReplacingFile& file, std::string& reason, FetchAnswer& answer) {
    const std::string shown = WithoutQuery(request.address);
    const auto fail = [&](std::string why, const std::string& details) {
        reason = std::move(why);
        log_error("fetch %s failed: %s%s", shown.c_str(), reason.c_str(), details.c_str());
        return 0;
    };
    if (!file.good()) return fail(file.error(), "");
    if (downloadStopped.load(std::memory_order_relaxed)) return fail("stopped", "");
    const EasyHandle handle(curl_easy_init());
    if (!handle) return fail("libcurl could not start a request", "");
    Transfer transfer(file, request.max_bytes);
    char error_text[CURL_ERROR_SIZE] = "";
    const std::string token =
        request.with_api_token && HostOf(request.address) == HostOf(rest_base.get()) ? ApiToken() : std::string();
    TextList headers;
    const TextList resolve = ListOfLines(host_addresses.get());
    if (!Configure(handle.get(), request.address, transfer, error_text, ca_file.get(), resolve.get()) ||
        !ConfigureRequest(handle.get(), request, token, headers)) {
        return fail("libcurl refused an option", "");
    }
    // The token itself never goes into the log.
    log_info("fetch %s%s%s", shown.c_str(), token.empty() ? "" : " with the API token",
             request.if_none_match.empty() ? "" : ", unless it is still the stored copy");
    const CURLcode result = curl_easy_perform(handle.get());
    long status = 0;
    long redirects = 0;
    curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(handle.get(), CURLINFO_REDIRECT_COUNT, &redirects);
    const std::string facts = format_text("HTTP %ld after %ld redirect%s, %llu bytes received", status, redirects,
                                          redirects == 1 ? "" : "s", static_cast<unsigned long long>(transfer.received));
    if (result != CURLE_OK) {
        return fail(FailureText(result, transfer, error_text), format_text(" (libcurl %d); %s", static_cast<int>(result), facts.c_str()));
    }
    if (status == 304 && !request.if_none_match.empty()) {
        log_info("fetch %s: not modified since the stored copy (HTTP 304)", shown.c_str());
        answer.not_modified = true;
        return 1;
    }
    // An error answer (a rate-limit message, a 404 page) is no catalogue and no firmware.
    if (status < 200 || status > 299) {
        const std::string rate_limit = RateLimitNote(transfer, status);
        reason = format_text("HTTP %ld", status) + rate_limit;
        log_error("fetch %s failed: %s%s", shown.c_str(), facts.c_str(), rate_limit.c_str());
        return 0;
    }
    log_info("fetch %s: %s", shown.c_str(), facts.c_str());
    answer.sha256 = transfer.hash.hex_digest();
    answer.etag = transfer.etag;
    return 1;
}

std::string ReleasesAddress() { return rest_base.get() + "/" + kReleasesRequestPath; }
std::string CommonAddress() { return raw_base.get() + "/" + kCommonRequestPath; }

void SetDownloadEndpoints(std::string rest, std::string raw, std::string ca, std::vector<std::string> addresses) {
    rest_base.set(rest.empty() ? kRestBase : std::move(rest));
    raw_base.set(raw.empty() ? kRawBase : std::move(raw));
    ca_file.set(std::move(ca));
    std::string lines;
    for (const std::string& entry : addresses) lines += entry + "\n";
    host_addresses.set(std::move(lines));
}
