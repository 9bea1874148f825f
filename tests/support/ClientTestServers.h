/*
 * Each test server owns an io_context run on a thread its constructor starts; accepts, reads,
 * parsing and replies all happen on that thread. Test threads read copies of the recorded data
 * under a mutex and wait on a condition variable the I/O thread signals. The stream server reads
 * each connection into a buffer and cuts one length-prefixed frame at a time from its front, in
 * big-endian words on TCP and little-endian on the local socket, queuing replies by mode. Stopping
 * posts the closing of every socket to that thread and joins it.
 */
#pragma once
// Small dispatcher stand-ins for client tests: a stream server (the local
// socket or TCP) that records every frame and answers as told (in mode One a
// registration-result question is answered "bound" and not recorded), and a UDP
// socket that collects datagrams. Each runs its own I/O thread.

#include "net/VtAsio.h"
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vt::test {

// One recorded frame: Code is its first word and Payload the bytes counted by its length word.
struct TReceivedFrame {
    int32_t Code = 0;
    uint32_t Ignored = 0;  // the extra word of binary and UTF-8 XML frames on TCP
    std::string Payload;
};

// OneToAll answers 1 to registration-result questions too, as a dispatcher
// that does not know them does on its local socket.
enum class TReplyMode { One, Zero, Silent, CloseAtFirstFrame, OneToAll };

// Recorded frames, raw bytes and the accept count are shared with test threads under FMutex, while
// the connections list is touched only on the I/O thread.
class TTestStreamServer {
public:
    enum class TFraming { Local, Tcp };

    // A local socket at `path`.
    TTestStreamServer(const std::filesystem::path& path, TReplyMode mode) : FFraming(TFraming::Local), FMode(mode) {
        // The local endpoint is wrapped as a generic one so that one acceptor type serves both
        // framings; the acceptor binds and listens as it is built.
        asio::local::stream_protocol::endpoint ep(path.string());
        FAcceptor = std::make_unique<asio::basic_socket_acceptor<asio::generic::stream_protocol>>(FIo, asio::generic::stream_protocol::endpoint(ep));
        Start();
    }
    // TCP on a free port of 127.0.0.1 (or ::1).
    TTestStreamServer(TReplyMode mode, bool ipv6 = false) : FFraming(TFraming::Tcp), FMode(mode) {
        asio::ip::tcp::endpoint ep(ipv6 ? asio::ip::address(asio::ip::address_v6::loopback())
                                        : asio::ip::address(asio::ip::address_v4::loopback()),
                                   0);
        // A typed TCP acceptor binds port 0 and listens, which reveals the port; release hands its
        // open socket to a generic acceptor of the same family and type without closing it.
        asio::ip::tcp::acceptor a(FIo, ep);
        FPort = a.local_endpoint().port();
        const auto protocol = ep.protocol();
        FAcceptor = std::make_unique<asio::basic_socket_acceptor<asio::generic::stream_protocol>>(
            FIo, asio::generic::stream_protocol(protocol.family(), protocol.type()), a.release());
        Start();
    }
    ~TTestStreamServer() { Stop(); }
    TTestStreamServer(const TTestStreamServer&) = delete;
    TTestStreamServer& operator=(const TTestStreamServer&) = delete;

    uint16_t Port() const { return FPort; }

    // Returns at once when the thread was never started or is already joined, so the destructor
    // after an explicit Stop does nothing. The closes run on the I/O thread, where the sockets are
    // otherwise used; they end the pending accept and reads with errors that re-arm nothing, so
    // run returns and the join ends.
    void Stop() {
        if (!FThread.joinable()) return;
        asio::post(FIo, [this] {
            std::error_code ec;
            FAcceptor->close(ec);
            for (auto& c : FConnections) c->Socket.close(ec);
        });
        FThread.join();
    }

    // Writes `bytes` on every connection accepted so far, unasked.
    void SendUnasked(std::string bytes) {
        // The shared string is captured by each write's handler, so it lives until the last write
        // completes; writes to connections already closed fail and are ignored.
        auto out = std::make_shared<std::string>(std::move(bytes));
        asio::post(FIo, [this, out] {
            for (auto& c : FConnections)
                asio::async_write(c->Socket, asio::buffer(*out), [out](const std::error_code&, size_t) {});
        });
    }

    // Waits until `count` frames arrived (or the time is up); returns them.
    std::vector<TReceivedFrame> WaitFrames(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        // Returns a copy of all frames so far, fewer than count when the time runs out; callers
        // check the size.
        std::unique_lock lock(FMutex);
        FChanged.wait_for(lock, timeout, [&] { return FFrames.size() >= count; });
        return FFrames;
    }
    std::vector<TReceivedFrame> Frames() {
        std::lock_guard lock(FMutex);
        return FFrames;
    }
    // Every byte received, in order.
    std::string Raw() {
        std::lock_guard lock(FMutex);
        return FRaw;
    }
    // Counts every accept, including connections closed since.
    size_t ConnectionCount() {
        std::lock_guard lock(FMutex);
        return FAccepted;
    }

private:
    // Buffer holds bytes not yet cut into frames; Chunk receives each read.
    struct TConnection {
        explicit TConnection(asio::io_context& io) : Socket(io) {}
        asio::generic::stream_protocol::socket Socket;
        std::string Buffer;
        std::array<char, 65536> Chunk{};
        std::string Out;
    };

    // The first accept is queued before the thread starts, so run has work and does not return at
    // once.
    void Start() {
        Accept();
        FThread = std::thread([this] { FIo.run(); });
    }

    void Accept() {
        // The handler holds the shared connection, keeping it alive; a failed accept, as when Stop
        // closes the acceptor, ends the chain of accepts.
        auto conn = std::make_shared<TConnection>(FIo);
        FAcceptor->async_accept(conn->Socket, [this, conn](const std::error_code& ec) {
            if (ec) return;
            {
                std::lock_guard lock(FMutex);
                ++FAccepted;
            }
            FConnections.push_back(conn);
            Read(conn);
            Accept();
        });
    }

    // Reads four bytes at off as one word: the bytes 00 00 00 05 give 5 when big is set and
    // 0x05000000 otherwise.
    static uint32_t Word(const std::string& b, size_t off, bool big) {
        uint32_t v = 0;
        for (size_t i = 0; i < 4; ++i) {
            const uint32_t byte = static_cast<unsigned char>(b[off + i]);
            v |= big ? byte << (8 * (3 - i)) : byte << (8 * i);
        }
        return v;
    }

    void Read(const std::shared_ptr<TConnection>& conn) {
        // Each chunk is added to the connection's buffer and to the raw record, then every
        // complete frame at the buffer's front is cut off; a partial frame stays for the next
        // read.
        conn->Socket.async_read_some(asio::buffer(conn->Chunk), [this, conn](const std::error_code& ec, size_t n) {
            if (ec) return;
            conn->Buffer.append(conn->Chunk.data(), n);
            {
                std::lock_guard lock(FMutex);
                FRaw.append(conn->Chunk.data(), n);
            }
            std::string replies;
            for (;;) {
                const bool big = FFraming == TFraming::Tcp;
                const std::string& b = conn->Buffer;
                // The code must be present to tell how long the header is.
                if (b.size() < 4) break;
                TReceivedFrame f;
                f.Code = static_cast<int32_t>(Word(b, 0, big));
                size_t head = 8;
                // On TCP these three codes carry an extra word between code and length, making a
                // 12-byte header; all others, and every code on the local socket, have 8 bytes.
                if (big && (f.Code == 0x7F000000 || f.Code == 0x7F000001 || f.Code == 0x7F000003)) head = 12;
                if (b.size() < head) break;
                if (head == 12) f.Ignored = Word(b, 4, true);
                const uint32_t len = Word(b, head - 4, big);
                // The length is the header's last word: with an 8-byte header and length 3, 11
                // bytes must be buffered before the frame is cut.
                if (b.size() < head + len) break;
                f.Payload = b.substr(head, len);
                conn->Buffer.erase(0, head + len);
                // Only mode One answers this code itself and skips recording it; in every other
                // mode it is recorded and answered like any frame.
                if (f.Code == 0x7F000065 && FMode == TReplyMode::One) {
                    // A registration-result question, not a frame: the
                    // answer says bound, with no text.
                    for (const uint32_t v : {0x7F000065u, 1u, 0u})
                        for (size_t i = 0; i < 4; ++i)
                            replies.push_back(
                                static_cast<char>(big ? (v >> (8 * (3 - i))) & 0xFF : (v >> (8 * i)) & 0xFF));
                    continue;
                }
                {
                    std::lock_guard lock(FMutex);
                    FFrames.push_back(std::move(f));
                }
                FChanged.notify_all();
                // Closes on the first recorded frame and re-arms no read, so frames after it in
                // the buffer are never recorded.
                if (FMode == TReplyMode::CloseAtFirstFrame) {
                    std::error_code ignored;
                    conn->Socket.close(ignored);
                    return;
                }
                if (FMode == TReplyMode::Silent) continue;
                // Each recorded frame gets one four-byte word in the framing's byte order: 1 in
                // modes One and OneToAll, 0 in Zero.
                const uint32_t v = FMode == TReplyMode::One || FMode == TReplyMode::OneToAll ? 1 : 0;
                for (size_t i = 0; i < 4; ++i)
                    replies.push_back(static_cast<char>(big ? (v >> (8 * (3 - i))) & 0xFF : (v >> (8 * i)) & 0xFF));
            }
            // The replies to all frames cut from this chunk go out in one write, their buffer kept
            // alive by the handler.
            if (!replies.empty()) {
                auto out = std::make_shared<std::string>(std::move(replies));
                asio::async_write(conn->Socket, asio::buffer(*out), [out](const std::error_code&, size_t) {});
            }
            // Reading resumes without waiting for the write to finish.
            Read(conn);
        });
    }

    const TFraming FFraming;
    const TReplyMode FMode;
    asio::io_context FIo;
    std::unique_ptr<asio::basic_socket_acceptor<asio::generic::stream_protocol>> FAcceptor;
    std::vector<std::shared_ptr<TConnection>> FConnections;
    uint16_t FPort = 0;
    std::thread FThread;
    std::mutex FMutex;
    std::condition_variable FChanged;
    std::vector<TReceivedFrame> FFrames;
    std::string FRaw;
    size_t FAccepted = 0;
};

// A UDP socket on 127.0.0.1 that collects datagrams: on a free port, or on
// a given one (to stand for a remote side that comes back).
class TTestUdpServer {
public:
    // FSocket is declared after FIo, so the context exists when the socket binds in the
    // initializer list; port 0 gets a free one, read back into FPort.
    explicit TTestUdpServer(uint16_t port = 0)
        : FSocket(FIo, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), port)) {
        FPort = FSocket.local_endpoint().port();
        // Queued before the thread starts, as in the stream server, so run does not return at
        // once.
        Receive();
        FThread = std::thread([this] { FIo.run(); });
    }
    ~TTestUdpServer() {
        // Closing on the I/O thread ends the pending receive with an error, which queues no other,
        // so run returns and the join ends.
        asio::post(FIo, [this] {
            std::error_code ec;
            FSocket.close(ec);
        });
        FThread.join();
    }
    uint16_t Port() const { return FPort; }

    // Returns a copy of every datagram so far, possibly fewer than count after the timeout.
    std::vector<std::string> WaitDatagrams(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(FMutex);
        FChanged.wait_for(lock, timeout, [&] { return FDatagrams.size() >= count; });
        return FDatagrams;
    }

private:
    void Receive() {
        // The 64 KiB buffer holds any UDP datagram whole; each is stored as exactly the bytes
        // received, then the next receive is queued.
        FSocket.async_receive_from(asio::buffer(FBuffer), FFrom, [this](const std::error_code& ec, size_t n) {
            if (ec) return;
            {
                std::lock_guard lock(FMutex);
                FDatagrams.emplace_back(FBuffer.data(), n);
            }
            FChanged.notify_all();
            Receive();
        });
    }

    asio::io_context FIo;
    asio::ip::udp::socket FSocket;
    asio::ip::udp::endpoint FFrom;
    std::array<char, 65536> FBuffer{};
    uint16_t FPort = 0;
    std::thread FThread;
    std::mutex FMutex;
    std::condition_variable FChanged;
    std::vector<std::string> FDatagrams;
};

}  // namespace vt::test
