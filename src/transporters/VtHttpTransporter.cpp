#include "transporters/VtHttpTransporter.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <mutex>

#include "base/VtErrors.h"
#include "base/VtText.h"
#include "codec/VtClientFormats.h"
#include "core/VtDispatcherGlobal.h"
#include "core/VtLogTexts.h"
#include "net/VtHostLookup.h"

namespace vt {

std::string UrlEncodeQueryValue(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    std::string utf8;
    size_t i = 0;
    while (i < text.size()) {
        const char32_t cp = DecodeUtf8(text, i);
        const bool kept = (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9') ||
                          (cp < 0x80 && std::string_view("!$'()*-.@_").find(static_cast<char>(cp)) != std::string_view::npos);
        if (kept) {
            out.push_back(static_cast<char>(cp));
        } else if (cp == ' ') {
            out.push_back('+');
        } else {
            utf8.clear();
            AppendUtf8(utf8, cp);
            for (const char c : utf8) {
                const auto b = static_cast<unsigned char>(c);
                out.push_back('%');
                out.push_back(kHex[b >> 4]);
                out.push_back(kHex[b & 0x0F]);
            }
        }
    }
    return out;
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

// Keeps the status line of the last response ("HTTP/1.1 200 OK").
size_t KeepStatusLine(char* data, size_t size, size_t count, void* user) {
    const size_t n = size * count;
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
        static_cast<std::string*>(user)->assign(line);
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

struct TVtHttpTransporter::TClient {
    CURL* Handle = nullptr;
    curl_slist* Headers = nullptr;
    ~TClient() {
        if (Handle != nullptr) curl_easy_cleanup(Handle);
        if (Headers != nullptr) curl_slist_free_all(Headers);
    }
};

const TVtOptionTable& TVtHttpTransporter::Options() {
    using T = TVtHttpTransporter;
    using V = TVtOptionValue;
    static constexpr TVtOptionDef kOptions[] = {
        {"URL", TVtOptionType::Text, "",
         "Base address of the receiving web service (http or https). Required. Messages are posted to "
         "URL + \"/message?Alias=\" + Alias, joined as they are: a URL ending in \"/\" gives \"//message\".",
         [](TVtTransporter& t, const V& v) { static_cast<T&>(t).FURL.assign(v.Text); },
         [](const TVtTransporter& t) { return OptionText(static_cast<const T&>(t).FURL); }},
        {"Alias", TVtOptionType::Text, "Default", "Sent as the query value Alias (URL-encoded).",
         [](TVtTransporter& t, const V& v) { static_cast<T&>(t).FAlias.assign(v.Text); },
         [](const TVtTransporter& t) { return OptionText(static_cast<const T&>(t).FAlias); }},
        {"ProxyServer", TVtOptionType::Text, "", "Proxy host; empty: no proxy (proxy variables of the environment are ignored).",
         [](TVtTransporter& t, const V& v) { static_cast<T&>(t).FProxyServer.assign(v.Text); },
         [](const TVtTransporter& t) { return OptionText(static_cast<const T&>(t).FProxyServer); }},
        {"ProxyPort", TVtOptionType::Integer, "0", "Proxy port; 0: the proxy's default port.",
         [](TVtTransporter& t, const V& v) { static_cast<T&>(t).FProxyPort = v.Int; },
         [](const TVtTransporter& t) { return OptionText(static_cast<const T&>(t).FProxyPort); }},
        {"ProxyUsername", TVtOptionType::Text, "", "User name for the proxy (basic authentication).",
         [](TVtTransporter& t, const V& v) { static_cast<T&>(t).FProxyUsername.assign(v.Text); },
         [](const TVtTransporter& t) { return OptionText(static_cast<const T&>(t).FProxyUsername); }},
        {"ProxyPassword", TVtOptionType::Text, "",
         "Password for the proxy. It is shown as \"***\" in the dispatcher log; the saved bindings file "
         "holds it, readable by its owner only.",
         [](TVtTransporter& t, const V& v) { static_cast<T&>(t).FProxyPassword.assign(v.Text); },
         [](const TVtTransporter& t) { return OptionText(static_cast<const T&>(t).FProxyPassword); }},
        SpoolOption,
        SpoolSizeOption,
    };
    static const TVtOptionTable table{kOptions, &TVtRemoteTransporter::Options()};
    return table;
}

const TVtTransporterClass& TVtHttpTransporter::Class() {
    static const TVtTransporterClass cls{
        "HTTP", []() -> std::unique_ptr<TVtTransporter> { return std::make_unique<TVtHttpTransporter>(); },
        &Options(),
        "Posts every message to a web service, the body being the UDP datagram text, after registering a "
        "dispatch ID of its own there (see TCP); nothing is sent when the binding ends. A request may take "
        "10 s, on a thread of its own; a failed one (or a reply status of 400 or above) is logged and the message "
        "lost, or kept on disk and sent again with Spool=True (where only a 2xx status counts). Example: "
        "HTTP[URL=http://logs.example.com/vantrel;Alias=Team A]",
        TVtSendFailure::Log(texts::HttpSendException), true};
    return cls;
}

TVtHttpTransporter::TVtHttpTransporter() { ApplyOptionDefaults(); }

TVtHttpTransporter::~TVtHttpTransporter() {
    UnregisterOnDestroy();
    FHttp.reset();
}

void TVtHttpTransporter::SetOptions(const std::string& text) {
    SetOptionsRequiring(text, "URL", texts::UrlOptionMissing);
}

std::string TVtHttpTransporter::RequestAddress() const {
    return FURL + "/message?Alias=" + UrlEncodeQueryValue(FAlias);
}

std::string TVtHttpTransporter::WithoutSecret(std::string text) const {
    if (FProxyPassword.empty()) return text;
    for (size_t at = text.find(FProxyPassword); at != std::string::npos; at = text.find(FProxyPassword, at + 3))
        text.replace(at, FProxyPassword.size(), "***");
    return text;
}

void TVtHttpTransporter::Post(const std::string& body) {
    InitCurlOnce();
    if (FHttp == nullptr) {
        auto client = std::make_unique<TClient>();
        client->Handle = curl_easy_init();
        if (client->Handle == nullptr) throw EVtDispatcherException("HTTP client could not be created");
        // The body is plain ASCII text, not form data: servers that would
        // parse a form refuse larger bodies. Bodies are small; waiting for
        // "100 Continue" would only add delay.
        client->Headers = curl_slist_append(nullptr, "Content-Type: text/plain");
        if (client->Headers != nullptr) {
            curl_slist* more = curl_slist_append(client->Headers, "Expect:");
            if (more != nullptr) client->Headers = more;
        }
        if (client->Headers == nullptr) throw EVtDispatcherException("HTTP client could not be created");
        FHttp = std::move(client);
    }
    CURL* h = FHttp->Handle;
    // The handle keeps its connection between messages; the options are set
    // afresh for every request.
    curl_easy_reset(h);
    char error[CURL_ERROR_SIZE] = {};
    std::string status;
    const std::string url = RequestAddress();
    // Looking the names up counts against the bounds of connecting and of
    // the whole request.
    const Clock::time_point start = Clock::now();
    const std::chrono::milliseconds connectBound = std::min(FRequestTimeout, kConnectTimeout);
    const Clock::time_point connectDeadline = start + connectBound;
    TSlist resolve(nullptr, &FreeSlist);
    // Through a proxy the proxy looks the service's name up (only a SOCKS
    // proxy without its "h" variant wants addresses from here).
    bool lookUpTarget = FProxyServer.empty();
    TUrlParts proxy;
    if (!FProxyServer.empty() && SplitUrl(FProxyServer, false, proxy)) {
        // libcurl's rule: a port in the proxy string, else ProxyPort, else
        // 443 for an https proxy and 1080 for any other.
        long port = proxy.Port;
        if (port == 0) port = FProxyPort > 0 && FProxyPort <= 65535 ? FProxyPort : (proxy.Scheme == "https" ? 443 : 1080);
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
    const long timeoutMs = remaining(start + FRequestTimeout);
    const long connectTimeoutMs = remaining(connectDeadline);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // Only web addresses: a destination string comes from any sender.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, FHttp->Headers);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, DiscardBody);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, KeepStatusLine);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &status);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, connectTimeoutMs);
    curl_easy_setopt(h, CURLOPT_RESOLVE, resolve.get());
    // Should libcurl still look a name up itself, a look-up that runs out of
    // time is left behind instead of being waited for.
    curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
    // An empty proxy also keeps the environment's proxy variables out.
    curl_easy_setopt(h, CURLOPT_PROXY, FProxyServer.c_str());
    if (!FProxyServer.empty()) {
        if (FProxyPort > 0 && FProxyPort <= 65535) curl_easy_setopt(h, CURLOPT_PROXYPORT, static_cast<long>(FProxyPort));
        if (!FProxyUsername.empty() || !FProxyPassword.empty()) {
            curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, FProxyUsername.c_str());
            curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, FProxyPassword.c_str());
        }
    }
    const CURLcode rc = curl_easy_perform(h);
    // The handle must not keep pointers to this frame's buffers.
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, nullptr);
    curl_easy_setopt(h, CURLOPT_RESOLVE, nullptr);
    if (rc != CURLE_OK) {
        const std::string text = error[0] != '\0' ? std::string(error) : std::string(curl_easy_strerror(rc));
        throw EVtDispatcherException(WithoutSecret(text));
    }
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    // A spooled message leaves the spool only once the service took it: with
    // a spool, only a 2xx status counts as delivered.
    if (code >= 400 || (FSpool && (code < 200 || code >= 300))) {
        if (status.empty()) status = "status " + std::to_string(code);
        throw EVtDispatcherException(WithoutSecret(VtFormat(texts::HttpStatusFailed, status)));
    }
}

void TVtHttpTransporter::DeliverMessage(TVantrelMessage& msg) {
    const std::string base64 = EncodeBase64(msg.AsTransportPacket());
    if (base64.size() > VtMaxUdpBase64Size) return;  // as over UDP: dropped
    Post(UdpDatagramFromBase64(base64));
}

std::optional<std::string> TVtHttpTransporter::DeliveryFailed(const std::exception& error) {
    RegisterAgainAfterFailure();
    return WithoutSecret(error.what());
}

}  // namespace vt
