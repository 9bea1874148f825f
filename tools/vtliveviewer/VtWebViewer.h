#pragma once
// The live viewer's page in a browser: one page at "/" (with its script and
// style), and the messages as they arrive at "/events", one Server-Sent
// Event each, whose data is the message's JSON object (as --json prints it).
// Runs on the viewer's io_context; publishing never waits for a browser: a
// browser that falls behind by more than a bounded amount is cut off.

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <chrono>

#include "core/VantrelMessage.h"
#include "net/VtAsio.h"
#include "net/VtHttpServer.h"

namespace vt {

inline constexpr std::string_view VtWebViewerDefaultAddress = "127.0.0.1:9480";

// "127.0.0.1:9480", "[::1]:9480".
std::string WebEndpointText(const asio::ip::tcp::endpoint& at);

class TVtWebViewer {
public:
    // How long the page waits before it connects again after losing the stream.
    static constexpr int ReconnectMs = 2000;
    // A comment goes to every page this often, so that a quiet stream is not
    // taken for a dead one by what lies between (an SSH tunnel, a proxy).
    static constexpr std::chrono::seconds KeepAliveInterval{15};

    explicit TVtWebViewer(asio::io_context& io);
    ~TVtWebViewer();
    TVtWebViewer(const TVtWebViewer&) = delete;
    TVtWebViewer& operator=(const TVtWebViewer&) = delete;

    // Throws std::system_error when it cannot listen there.
    void Listen(const asio::ip::tcp::endpoint& endpoint);
    asio::ip::tcp::endpoint LocalEndpoint() const { return FServer.LocalEndpoint(); }
    void Close();

    // Queues the message for every page watching; Send sends what is queued.
    void Add(const TVantrelMessage& m);
    void Send();

private:
    TVtHttpResponse Handle(const TVtHttpRequest& request);
    void KeepAlive();
    void Broadcast(const std::string& bytes);

    std::set<std::shared_ptr<TVtHttpStream>> FStreams;
    std::string FEvents;  // queued, not sent yet
    asio::steady_timer FKeepAlive;
    TVtHttpServer FServer;
};

}  // namespace vt
