#include "VtWebViewer.h"

#include <string_view>
#include <vector>

#include "VtWebAssets.h"
#include "client/VtMessageLines.h"
#include "net/VtBindAddresses.h"

namespace vt {

namespace {

std::string_view Asset(const unsigned char* data, size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Every answer keeps the page to its own files: no script, style or
// connection from elsewhere, no inline script, no framing by another site.
std::vector<std::pair<std::string, std::string>> SecurityHeaders() {
    return {{"Content-Security-Policy",
             "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self' data:; "
             "base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
            {"X-Content-Type-Options", "nosniff"},
            {"Referrer-Policy", "no-referrer"}};
}

TVtHttpResponse Answer(int status, std::string contentType, std::string_view body) {
    TVtHttpResponse r(status, std::move(contentType), std::string(body));
    r.Headers = SecurityHeaders();
    return r;
}

TVtHttpResponse Page(std::string contentType, std::string_view body) {
    return Answer(200, std::move(contentType), body);
}

}  // namespace

std::string WebEndpointText(const asio::ip::tcp::endpoint& at) {
    std::string out;
    if (at.address().is_v6()) {
        out += '[';
        out += at.address().to_string();
        out += ']';
    } else {
        out += at.address().to_string();
    }
    out += ':';
    out += std::to_string(at.port());
    return out;
}

TVtWebViewer::TVtWebViewer(asio::io_context& io)
    : FKeepAlive(io), FServer(io, [this](const TVtHttpRequest& r) { return Handle(r); }) {}

TVtWebViewer::~TVtWebViewer() { Close(); }

void TVtWebViewer::Listen(const asio::ip::tcp::endpoint& endpoint) {
    FServer.Listen(endpoint);
    KeepAlive();
}

void TVtWebViewer::Close() {
    FKeepAlive.cancel();
    FServer.Close();
    FStreams.clear();
}

void TVtWebViewer::Add(const TVantrelMessage& m) {
    if (FStreams.empty()) return;
    // The JSON object has no line break of its own: its strings escape them.
    FEvents += "data: {";
    AppendJsonMessageFields(FEvents, m);
    FEvents += "}\n\n";
}

void TVtWebViewer::Send() {
    if (FEvents.empty()) return;
    Broadcast(FEvents);
    FEvents.clear();
}

void TVtWebViewer::Broadcast(const std::string& bytes) {
    // A stream that cannot take the bytes ends, and its end takes it out of
    // the set: go through a copy.
    const auto streams = FStreams;
    for (const auto& s : streams) s->Write(bytes);
}

void TVtWebViewer::KeepAlive() {
    FKeepAlive.expires_after(KeepAliveInterval);
    FKeepAlive.async_wait([this](const asio::error_code& ec) {
        if (ec) return;
        Broadcast(":\n\n");
        KeepAlive();
    });
}

TVtHttpResponse TVtWebViewer::Handle(const TVtHttpRequest& request) {
    // Another site's page cannot reach this one under a name of its own that
    // it points at this machine.
    if (!HostIsAddressOrLocalhost(request.Header("host")))
        return Answer(403, "text/plain; charset=utf-8", "only requests to an IP address or localhost are served\n");
    const std::string_view path = request.Path();
    if (path == "/") return Page("text/html; charset=utf-8", Asset(web::kIndexHtml, sizeof web::kIndexHtml));
    if (path == "/app.js") return Page("text/javascript; charset=utf-8", Asset(web::kAppJs, sizeof web::kAppJs));
    if (path == "/app.css") return Page("text/css; charset=utf-8", Asset(web::kAppCss, sizeof web::kAppCss));
    if (path == "/events") {
        TVtHttpResponse r = Page("text/event-stream; charset=utf-8", {});
        r.Body = "retry: ";
        r.Body += std::to_string(ReconnectMs);
        r.Body += "\n\n";
        r.Stream = std::make_shared<TVtHttpResponse::TStream>();
        r.Stream->Started = [this](std::shared_ptr<TVtHttpStream> s) { FStreams.insert(std::move(s)); };
        r.Stream->Ended = [this](TVtHttpStream* s) {
            std::erase_if(FStreams, [s](const auto& p) { return p.get() == s; });
        };
        return r;
    }
    return Answer(404, "text/plain; charset=utf-8", "not found: the page is at /, its messages at /events\n");
}

}  // namespace vt
