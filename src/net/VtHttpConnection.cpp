/*
 * Serves one HTTP request per TCP connection with asio, as a single response or as an open-ended
 * stream. Start arms the request timer and begins Read, which feeds received bytes to the parser
 * until a request is complete, then calls the handler. Then either Answer writes the whole
 * response and ends the connection, or StartStream sends a head without a length and keeps the
 * connection open. While a stream is open, Write queues data for Flush, and Drain reads and
 * discards input so that the peer's leaving is noticed. Each async handler holds a shared_ptr to
 * the connection, and End tears the connection down only once, however often it is called.
 */
#include "net/VtHttpConnection.h"


namespace vt {

namespace {

std::string_view ReasonPhrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        case 505:
            return "HTTP Version Not Supported";
        default:
            // Statuses not listed get "Unknown", while the numeric status still goes out.
            return "Unknown";
    }
}

// The status line and header fields; without `length` the body runs until
// the connection closes.
std::string FormatHttpHead(const TVtHttpResponse& response, const size_t* length) {
    std::string out = "HTTP/1.1 ";
    out += std::to_string(response.Status);
    out += ' ';
    out += ReasonPhrase(response.Status);
    out += "\r\nContent-Type: ";
    out += response.ContentType;
    if (length != nullptr) {
        out += "\r\nContent-Length: ";
        out += std::to_string(*length);
    }
    out += "\r\nCache-Control: no-store\r\n";
    // A 405 answer names the methods that are served.
    if (response.Status == 405) out += "Allow: GET, HEAD\r\n";
    for (const auto& [name, value] : response.Headers) {
        out += name;
        out += ": ";
        out += value;
        out += "\r\n";
    }
    // Every response closes the connection; no request ever follows on the same socket.
    out += "Connection: close\r\n\r\n";
    return out;
}

}  // namespace

std::string FormatHttpResponse(const TVtHttpResponse& response, bool withBody) {
    const size_t length = response.Body.size();
    std::string out = FormatHttpHead(response, &length);
    // For HEAD the Content-Length still gives the body's size, while the body is left out.
    if (withBody) out += response.Body;
    return out;
}

TVtHttpConnection::TVtHttpConnection(asio::ip::tcp::socket socket, const TVtHttpHandler& handler,
                                     std::function<void(TVtHttpConnection*)> onEnd)
    : FSocket(std::move(socket)), FTimer(FSocket.get_executor()), FHandler(handler), FOnEnd(std::move(onEnd)) {}

void TVtHttpConnection::Start() {
    // The timer bounds the whole exchange until a stream starts. A non-stream answer that is still
    // being written when the timer fires is cut off by End, because only StartStream and End
    // cancel it.
    FTimer.expires_after(RequestTimeout);
    FTimer.async_wait([self = shared_from_this()](const asio::error_code& ec) {
        if (!ec) self->End();
    });
    Read();
}

void TVtHttpConnection::Stop() { End(); }

void TVtHttpConnection::Read() {
    FSocket.async_read_some(asio::buffer(FBuffer), [self = shared_from_this()](const asio::error_code& ec, size_t n) {
        // Closing the socket in End completes pending reads with an error, which is ignored once
        // FEnded is set.
        if (self->FEnded) return;
        if (ec) {
            self->End();
            return;
        }
        // FBuffer is reused for each read, so each chunk is handed to the parser before the next
        // read is started.
        switch (self->FParser.Feed(std::string_view(self->FBuffer.data(), n))) {
            case TVtHttpRequestParser::TResult::NeedMore:
                self->Read();
                return;
            case TVtHttpRequestParser::TResult::Bad: {
                TVtHttpResponse bad{self->FParser.ErrorStatus(), "text/plain; charset=utf-8",
                                    self->FParser.Error() + "\n"};
                self->Answer(bad, true);
                return;
            }
            case TVtHttpRequestParser::TResult::Done:
                break;
        }
        const TVtHttpRequest& request = self->FParser.Request();
        const bool head = request.Method == "HEAD";
        if (request.Method != "GET" && !head) {
            self->Answer({405, "text/plain; charset=utf-8", "only GET and HEAD are served\n"}, true);
            return;
        }
        TVtHttpResponse response;
        try {
            // An exception from the handler becomes a 500 answer that carries its message.
            response = self->FHandler(request);
        } catch (const std::exception& e) {
            response = {500, "text/plain; charset=utf-8", std::string(e.what()) + "\n"};
        }
        // A HEAD request to a streaming handler gets only the head, through Answer, which then
        // closes the connection.
        if (response.Stream && !head)
            self->StartStream(response);
        else
            self->Answer(response, !head);
    });
}

void TVtHttpConnection::StartStream(const TVtHttpResponse& response) {
    // The request is complete: from now on the peer may stay as long as it reads.
    FTimer.cancel();
    FStream = response.Stream;
    // The head and the handler's first body bytes go out in one queued write.
    FQueued = FormatHttpHead(response, nullptr);
    FQueued += response.Body;
    Flush();
    // Input after the request is read and dropped; its end or an error is how a peer that leaves
    // is noticed.
    Drain();
    // Started runs after the head is queued, so anything it writes follows the head.
    if (FStream->Started) FStream->Started(std::static_pointer_cast<TVtHttpStream>(shared_from_this()));
}

void TVtHttpConnection::Drain() {
    FSocket.async_read_some(asio::buffer(FBuffer), [self = shared_from_this()](const asio::error_code& ec, size_t) {
        if (self->FEnded) return;
        if (ec) {
            self->End();
            return;
        }
        self->Drain();
    });
}

bool TVtHttpConnection::Write(std::string_view bytes) {
    if (FEnded || !FStream) return false;
    // Bytes in flight and queued bytes count together. With BufferLimit 1000, 600 bytes in flight
    // and 300 queued, a write of 200 bytes (1100 in all) ends the connection instead of letting
    // the buffer grow.
    if (FReply.size() + FQueued.size() + bytes.size() > FStream->BufferLimit) {
        End();
        return false;
    }
    FQueued += bytes;
    Flush();
    return true;
}

void TVtHttpConnection::Flush() {
    // Only one async_write runs at a time, because FReply must stay untouched while it is being
    // written.
    if (FWriting || FQueued.empty() || FEnded) return;
    FReply.swap(FQueued);
    FQueued.clear();
    FWriting = true;
    asio::async_write(FSocket, asio::buffer(FReply), [self = shared_from_this()](const asio::error_code& ec, size_t) {
        // FWriting is reset before the FEnded check, so the flag never stays set after the write
        // completes.
        self->FWriting = false;
        if (self->FEnded) return;
        if (ec) {
            self->End();
            return;
        }
        self->FReply.clear();
        self->Flush();
    });
}

void TVtHttpConnection::Answer(const TVtHttpResponse& response, bool withBody) {
    // The head of a stream has no length, with or without its body.
    FReply = response.Stream ? FormatHttpHead(response, nullptr) : FormatHttpResponse(response, withBody);
    // Write errors are ignored: the connection is shut down and ended either way.
    asio::async_write(FSocket, asio::buffer(FReply), [self = shared_from_this()](const asio::error_code&, size_t) {
        asio::error_code ignored;
        // shutdown_send lets the peer see the end of the response before close.
        self->FSocket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
        self->End();
    });
}

void TVtHttpConnection::End() {
    if (FEnded) return;
    FEnded = true;
    asio::error_code ignored;
    FTimer.cancel();
    FSocket.close(ignored);
    FQueued.clear();
    // The owner of a stream learns of its end before the server lets go of it.
    if (FStream && FStream->Ended) {
        // FStream is moved out first, so Ended runs at most once and the connection stops writing
        // to the stream.
        const auto stream = std::move(FStream);
        stream->Ended(this);
    }
    // The server is told last, after the stream's owner.
    if (FOnEnd) FOnEnd(this);
}

}  // namespace vt
