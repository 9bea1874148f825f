#include "transporters/VtHttpClient.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <mutex>

#include "base/VtErrors.h"
#include "base/VtText.h"
#include "net/VtHostLookup.h"

namespace vt {

std::optional<std::chrono::seconds> RetryAfterSeconds(std::string_view value) {
    long long seconds = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    if (ec != std::errc() || end != value.data() + value.size() || seconds < 0) return std::nullopt;
    return std::chrono::seconds(seconds);
}

namespace {

// libcurl's global set-up is not thread-safe; it runs once, on first use.
// It is never undone: the process may post until it ends.
void InitCurlOnce() {
    static std::once_flag once;
    static CURLcode rc = CURLE_OK;
    std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (rc != CURLE_OK)
        throw EVtDispatcherException(std::string("HTTP client could not be initialised: ") + curl_easy_strerror(rc));
}

size_t DiscardBody(char*, size_t size, size_t count, void*) { return size * count; }

// Keeps the status line of the last response ("HTTP/1.1 200 OK") and its
// Retry-After.
size_t KeepStatusLine(char* data, size_t size, size_t count, void* user) {
    const size_t n = size * count;
    auto& response = *static_cast<TVtPostReply*>(user);
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        // A new response (after "100 Continue" or a redirect) starts afresh.
        response.StatusLine.assign(line);
        response.RetryAfter.reset();
    } else if (const size_t colon = line.find(':');
               colon != std::string_view::npos && SameTextAscii(TrimBlanks(line.substr(0, colon)), "Retry-After")) {
        response.RetryAfter = RetryAfterSeconds(TrimBlanks(line.substr(colon + 1)));
    }
    return n;
}

using Clock = std::chrono::steady_clock;

void FreeSlist(curl_slist* list) {
    if (list != nullptr) curl_slist_free_all(list);
}
using TSlist = std::unique_ptr<curl_slist, decltype(&FreeSlist)>;

struct TUrlParts {
    std::string Host;  // without the brackets of an IPv6 address
    long Port = 0;     // 0: none written (and no default asked for)
    std::string Scheme;
};

// The host and port of an address as libcurl reads it, guessing a missing
// scheme as it does; with `defaultPort` the scheme's port when none is
// written. False when libcurl cannot parse it (it then refuses the request
// itself).
bool SplitUrl(const std::string& url, bool defaultPort, TUrlParts& parts) {
    CURLU* u = curl_url();
    if (u == nullptr) return false;
    bool ok = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_GUESS_SCHEME) == CURLUE_OK;
    char* text = nullptr;
    if (ok && curl_url_get(u, CURLUPART_HOST, &text, 0) == CURLUE_OK) {
        parts.Host = text;
        curl_free(text);
    } else {
        ok = false;
    }
    if (ok && curl_url_get(u, CURLUPART_SCHEME, &text, 0) == CURLUE_OK) {
        parts.Scheme = text;  // libcurl gives it in lower case
        curl_free(text);
    }
    if (ok && curl_url_get(u, CURLUPART_PORT, &text, defaultPort ? CURLU_DEFAULT_PORT : 0) == CURLUE_OK) {
        parts.Port = std::strtol(text, nullptr, 10);
        curl_free(text);
    }
    curl_url_cleanup(u);
    if (parts.Host.size() >= 2 && parts.Host.front() == '[' && parts.Host.back() == ']')
        parts.Host = parts.Host.substr(1, parts.Host.size() - 2);
    return ok && !parts.Host.empty();
}

// Looks `host` up within the connect bound and adds its addresses for
// `port` to `resolve` (CURLOPT_RESOLVE), so that libcurl never looks the
// name up itself: its own look-up would hold the caller until the name
// service answers, however long that takes. Throws EVtDispatcherException
// when the name cannot be resolved in time.
void PreResolve(const std::string& host, long port, Clock::time_point deadline, std::chrono::milliseconds bound,
                TSlist& resolve) {
    const TVtHostAddresses found = LookUpHost(host, deadline);
    if (!found.Resolved()) throw EVtDispatcherException("Cannot reach " + host + ": " + found.FailureText(bound));
    // An address written as such needs no entry.
    if (found.Addresses.size() == 1 && found.Addresses[0] == host) return;
    std::string entry = host + ":" + std::to_string(port) + ":";
    for (size_t i = 0; i < found.Addresses.size(); ++i) {
        const std::string& a = found.Addresses[i];
        if (i > 0) entry += ",";
        entry += a.find(':') != std::string::npos ? "[" + a + "]" : a;
    }
    curl_slist* more = curl_slist_append(resolve.get(), entry.c_str());
    if (more == nullptr) throw EVtDispatcherException("HTTP client could not be created");
    (void)resolve.release();
    resolve.reset(more);
}

}  // namespace

struct TVtHttpClient::TState {
    CURL* Handle = nullptr;
    ~TState() {
        if (Handle != nullptr) curl_easy_cleanup(Handle);
    }
};

TVtHttpClient::TVtHttpClient() : FState(std::make_unique<TState>()) {}
TVtHttpClient::~TVtHttpClient() = default;

TVtPostReply TVtHttpClient::Post(const TVtPostRequest& r) {
    InitCurlOnce();
    if (FState->Handle == nullptr) {
        FState->Handle = curl_easy_init();
        if (FState->Handle == nullptr) throw EVtDispatcherException("HTTP client could not be created");
    }
    TSlist headers(nullptr, &FreeSlist);
    for (const std::string& line : r.Headers) {
        curl_slist* more = curl_slist_append(headers.get(), line.c_str());
        if (more == nullptr) throw EVtDispatcherException("HTTP client could not be created");
        (void)headers.release();
        headers.reset(more);
    }
    CURL* h = FState->Handle;
    // The handle keeps its connection between messages; the options are set
    // afresh for every request.
    curl_easy_reset(h);
    char error[CURL_ERROR_SIZE] = {};
    TVtPostReply response;
    const std::string& url = r.Url;
    // Looking the names up counts against the bounds of connecting and of
    // the whole request.
    const Clock::time_point start = Clock::now();
    const std::chrono::milliseconds connectBound = std::min(r.Timeout, r.ConnectTimeout);
    const Clock::time_point connectDeadline = start + connectBound;
    TSlist resolve(nullptr, &FreeSlist);
    // Through a proxy the proxy looks the service's name up (only a SOCKS
    // proxy without its "h" variant wants addresses from here).
    bool lookUpTarget = r.ProxyServer.empty();
    TUrlParts proxy;
    if (!r.ProxyServer.empty() && SplitUrl(r.ProxyServer, false, proxy)) {
        // libcurl's rule: a port in the proxy string, else ProxyPort, else
        // 443 for an https proxy and 1080 for any other.
        long port = proxy.Port;
        if (port == 0) port = r.ProxyPort > 0 && r.ProxyPort <= 65535 ? r.ProxyPort : (proxy.Scheme == "https" ? 443 : 1080);
        PreResolve(proxy.Host, port, connectDeadline, connectBound, resolve);
        lookUpTarget = proxy.Scheme == "socks4" || proxy.Scheme == "socks5";
    }
    TUrlParts target;
    if (lookUpTarget && SplitUrl(url, true, target))
        PreResolve(target.Host, target.Port, connectDeadline, connectBound, resolve);
    const auto remaining = [](Clock::time_point deadline) {
        // 0 would mean no bound at all to libcurl.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        return std::max(1L, static_cast<long>(left));
    };
    const long timeoutMs = remaining(start + r.Timeout);
    const long connectTimeoutMs = remaining(connectDeadline);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // Only web addresses: a destination string comes from any sender.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, r.Body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.Body.size()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, DiscardBody);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, KeepStatusLine);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &response);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, connectTimeoutMs);
    curl_easy_setopt(h, CURLOPT_RESOLVE, resolve.get());
    // Should libcurl still look a name up itself, a look-up that runs out of
    // time is left behind instead of being waited for.
    curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
    // An empty proxy also keeps the environment's proxy variables out.
    curl_easy_setopt(h, CURLOPT_PROXY, r.ProxyServer.c_str());
    if (!r.ProxyServer.empty()) {
        if (r.ProxyPort > 0 && r.ProxyPort <= 65535) curl_easy_setopt(h, CURLOPT_PROXYPORT, static_cast<long>(r.ProxyPort));
        if (!r.ProxyUsername.empty() || !r.ProxyPassword.empty()) {
            curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, r.ProxyUsername.c_str());
            curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, r.ProxyPassword.c_str());
        }
    }
    const CURLcode rc = curl_easy_perform(h);
    // The handle must not keep pointers to this frame's buffers.
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, nullptr);
    curl_easy_setopt(h, CURLOPT_RESOLVE, nullptr);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    if (rc != CURLE_OK) throw EVtDispatcherException(error[0] != '\0' ? std::string(error) : std::string(curl_easy_strerror(rc)));
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.Status);
    return response;
}

}  // namespace vt
