#pragma once
// One connection of the small HTTP server: reads one request head, answers it
// and closes. Runs on the server's io_context; bounded in time and size, so
// that a peer that sends slowly or too much costs nothing lasting.
//
// An answer may also be a stream: the head goes out without a length, then
// whatever the owner writes, as it comes, until either side closes. What
// waits for a slow peer is bounded; past the bound the connection is closed,
// so that a peer that stops reading never holds up the writer.

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/VtAsio.h"
#include "net/VtHttpRequestParser.h"

namespace vt {

// The writing end of a streamed answer. Only used on the server's thread.
class TVtHttpStream {
public:
    virtual ~TVtHttpStream() = default;
    // Queues the bytes for the peer. False, with nothing queued, once the
    // stream has ended, or when the bytes would take what waits for the peer
    // past its bound: the connection is closed then.
    virtual bool Write(std::string_view bytes) = 0;
    // Ends the stream now; what was not sent yet is dropped.
    virtual void Close() = 0;
    virtual bool Ended() const = 0;
};

struct TVtHttpResponse {
    TVtHttpResponse() = default;
    TVtHttpResponse(int status, std::string contentType, std::string body)
        : Status(status), ContentType(std::move(contentType)), Body(std::move(body)) {}

    int Status = 200;
    std::string ContentType = "text/plain; charset=utf-8";
    std::string Body;
    // Further header fields, sent as given (names and values must be valid).
    std::vector<std::pair<std::string, std::string>> Headers;

    // When set, the answer is a stream: the head (without a length) and Body
    // are queued, then Started is called with the stream to write to. Ended
    // is called once when the stream ends, whichever side ends it (the peer
    // goes away, a write passes the bound, Close, the server closes). A HEAD
    // request gets the head alone and neither call.
    struct TStream {
        std::function<void(std::shared_ptr<TVtHttpStream>)> Started;
        std::function<void(TVtHttpStream*)> Ended;
        // The most bytes that may wait for the peer.
        size_t BufferLimit = size_t{4} << 20;
    };
    std::shared_ptr<TStream> Stream;
};

using TVtHttpHandler = std::function<TVtHttpResponse(const TVtHttpRequest&)>;

// The whole response as sent, "Connection: close" included; `withBody` is
// false for HEAD.
std::string FormatHttpResponse(const TVtHttpResponse& response, bool withBody);

class TVtHttpConnection : public TVtHttpStream, public std::enable_shared_from_this<TVtHttpConnection> {
public:
    // The longest a peer may take to send its request head.
    static constexpr std::chrono::seconds RequestTimeout{10};

    TVtHttpConnection(asio::ip::tcp::socket socket, const TVtHttpHandler& handler,
                      std::function<void(TVtHttpConnection*)> onEnd);
    void Start();
    // Ends the connection now (the server closes).
    void Stop();

    // The stream of a streamed answer.
    bool Write(std::string_view bytes) override;
    void Close() override { End(); }
    bool Ended() const override { return FEnded; }

private:
    void Read();
    void Answer(const TVtHttpResponse& response, bool withBody);
    void StartStream(const TVtHttpResponse& response);
    // Reads and drops what the peer sends after its request, to learn when it goes away.
    void Drain();
    void Flush();
    void End();

    asio::ip::tcp::socket FSocket;
    asio::steady_timer FTimer;
    const TVtHttpHandler& FHandler;
    std::function<void(TVtHttpConnection*)> FOnEnd;
    TVtHttpRequestParser FParser;
    std::array<char, 1024> FBuffer{};
    std::string FReply;
    bool FEnded = false;
    // A streamed answer: the bytes being written and those queued behind them.
    std::shared_ptr<TVtHttpResponse::TStream> FStream;
    std::string FQueued;
    bool FWriting = false;
};

}  // namespace vt
