/*
 * Implements the "HTTP" destination: its option table and class entry, the address a message is
 * posted to, and the posting itself. DeliverMessage turns a message into the same datagram text
 * UDP would send and hands it to Post. Post fills a TVtPostRequest from the option fields and
 * passes it to a TVtHttpClient that is created on the first post and then kept. Post then judges
 * the reply's status. Every error text leaving Post or DeliveryFailed goes through WithoutSecret,
 * so the proxy password is masked before anything else sees it.
 */
#include "transporters/VtHttpTransporter.h"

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

// Walks the text one code point at a time, with DecodeUtf8 advancing i. Each code point is kept,
// turned into "+", or re-encoded as UTF-8 and written byte by byte as %XX. For example, "Team A"
// gives "Team+A" and "é" gives "%C3%A9".
std::string UrlEncodeQueryValue(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    std::string utf8;
    size_t i = 0;
    while (i < text.size()) {
        const char32_t cp = DecodeUtf8(text, i);
        // The cp < 0x80 test must come before the cast to char: otherwise a code point above ASCII
        // could be truncated to a listed character and kept.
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
                // The high nibble, then the low one: the byte 0xC3 gives "C" and then "3".
                out.push_back(kHex[b >> 4]);
                out.push_back(kHex[b & 0x0F]);
            }
        }
    }
    return out;
}


const TVtOptionTable& TVtHttpTransporter::Options() {
    using T = TVtHttpTransporter;
    using V = TVtOptionValue;
    // Each entry pairs a setter and a getter, which cast the generic transporter to this class to
    // reach its field. The spool entries are the shared ones.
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
    // Built once, on first call, and given the remote-destination table as well, so its options
    // are accepted too.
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

// Fills every option field from the defaults in the table above, such as Alias "Default" and
// ProxyPort 0.
TVtHttpTransporter::TVtHttpTransporter() { ApplyOptionDefaults(); }

TVtHttpTransporter::~TVtHttpTransporter() {
    UnregisterOnDestroy();
    // The client, with its kept connection, is released only after UnregisterOnDestroy has run.
    FHttp.reset();
}

void TVtHttpTransporter::SetOptions(const std::string& text) {
    SetOptionsRequiring(text, "URL", texts::UrlOptionMissing);
}

std::string TVtHttpTransporter::RequestAddress() const {
    return FURL + "/message?Alias=" + UrlEncodeQueryValue(FAlias);
}

std::string TVtHttpTransporter::WithoutSecret(std::string text) const {
    // An empty password must return early: searching for "" would match at every position.
    if (FProxyPassword.empty()) return text;
    // The search resumes 3 characters past the match, the length of "***". The stars just written
    // are therefore never matched again, even for a password such as "*".
    for (size_t at = text.find(FProxyPassword); at != std::string::npos; at = text.find(FProxyPassword, at + 3))
        text.replace(at, FProxyPassword.size(), "***");
    return text;
}

void TVtHttpTransporter::Post(const std::string& body) {
    // Created lazily and then reused, so that later posts can use the client's kept connection.
    if (FHttp == nullptr) FHttp = std::make_unique<TVtHttpClient>();
    TVtPostRequest r;
    r.Url = RequestAddress();
    // The body is plain ASCII text, not form data: servers that would parse
    // a form refuse larger bodies. Bodies are small; waiting for
    // "100 Continue" would only add delay.
    r.Headers = {"Content-Type: text/plain", "Expect:"};
    // Only a view of body: it stays valid because body outlives the FHttp->Post call.
    r.Body = body;
    r.ProxyServer = FProxyServer;
    r.ProxyPort = FProxyPort;
    r.ProxyUsername = FProxyUsername;
    r.ProxyPassword = FProxyPassword;
    r.Timeout = FRequestTimeout;
    r.ConnectTimeout = kConnectTimeout;
    TVtPostReply response;
    try {
        response = FHttp->Post(r);
    } catch (const EVtDispatcherException& e) {
        // The client's text may hold the proxy password, so it is masked before being rethrown.
        throw EVtDispatcherException(WithoutSecret(e.what()));
    }
    const long code = response.Status;
    // A spooled message leaves the spool only once the service took it: with
    // a spool, only a 2xx status counts as delivered.
    if (code >= 400 || (FSpool && (code < 200 || code >= 300))) {
        std::string status = response.StatusLine;
        // StatusLine may be empty, in which case a 503 is reported as "status 503".
        if (status.empty()) status = "status " + std::to_string(code);
        throw EVtDispatcherException(WithoutSecret(VtFormat(texts::HttpStatusFailed, status)));
    }
}

void TVtHttpTransporter::DeliverMessage(TVantrelMessage& msg) {
    const std::string base64 = EncodeBase64(msg.AsTransportPacket());
    // Returns without throwing, so an oversized message is dropped with no failure reported.
    if (base64.size() > VtMaxUdpBase64Size) return;  // as over UDP: dropped
    Post(UdpDatagramFromBase64(base64));
}

std::optional<std::string> TVtHttpTransporter::DeliveryFailed(const std::exception& error) {
    // RegisterAgainAfterFailure runs before the masked error text is returned for reporting.
    RegisterAgainAfterFailure();
    return WithoutSecret(error.what());
}

}  // namespace vt
