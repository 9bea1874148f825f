#pragma once
// One connection of the small HTTP server: reads one request head, answers it
// and closes. Runs on the server's io_context; bounded in time and size, so
// that a peer that sends slowly or too much costs nothing lasting.

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "net/VtAsio.h"
#include "net/VtHttpRequestParser.h"

namespace vt {

struct TVtHttpResponse {
    int Status = 200;
    std::string ContentType = "text/plain; charset=utf-8";
    std::string Body;
};

using TVtHttpHandler = std::function<TVtHttpResponse(const TVtHttpRequest&)>;

// The whole response as sent, "Connection: close" included; `withBody` is
// false for HEAD.
std::string FormatHttpResponse(const TVtHttpResponse& response, bool withBody);

class TVtHttpConnection : public std::enable_shared_from_this<TVtHttpConnection> {
public:
    // The longest a peer may take to send its request head.
    static constexpr std::chrono::seconds RequestTimeout{10};

    TVtHttpConnection(asio::ip::tcp::socket socket, const TVtHttpHandler& handler,
                      std::function<void(TVtHttpConnection*)> onEnd);
    void Start();
    // Ends the connection now (the server closes).
    void Stop();

private:
    void Read();
    void Answer(const TVtHttpResponse& response, bool withBody);
    void End();

    asio::ip::tcp::socket FSocket;
    asio::steady_timer FTimer;
    const TVtHttpHandler& FHandler;
    std::function<void(TVtHttpConnection*)> FOnEnd;
    TVtHttpRequestParser FParser;
    std::array<char, 1024> FBuffer{};
    std::string FReply;
    bool FEnded = false;
};

}  // namespace vt
