#pragma once
// Helpers for the receiver tests: frame builders, a queue with its event and
// a recording host, and a TCP client with time-outs on real loopback sockets.

#include <gtest/gtest.h>

#include "net/VtAsio.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "codec/VantrelMessageUtils.h"
#include "core/VtEvent.h"
#include "dispatch/VantrelDispatcher.h"
#include "support/RecordingHost.h"

namespace vt::test {

using Bytes = std::vector<uint8_t>;

inline void PrintTo(const TLogEntry& e, std::ostream* os) {
    *os << LogMessageTypeNames[e.Type] << ": \"" << e.Text << "\"";
}
using namespace std::chrono_literals;

inline void PutBE32(Bytes& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}
inline void PutLE32(Bytes& out, uint32_t v) {
    for (int shift = 0; shift <= 24; shift += 8) out.push_back(static_cast<uint8_t>(v >> shift));
}
inline void PutText(Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }
inline Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
inline Bytes AsBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A TCP frame: code, the ignored word where the code has one, length, payload.
inline Bytes TcpFrame(int32_t code, std::string_view payload) {
    Bytes out;
    PutBE32(out, static_cast<uint32_t>(code));
    if (code == vmfBinaryRecordA || code == vmfBinaryRecordB || code == vmfVer4_UTF8Xml) PutBE32(out, 0xDEADBEEF);
    PutBE32(out, static_cast<uint32_t>(payload.size()));
    PutText(out, payload);
    return out;
}
inline Bytes PacketFrame(std::string_view packet) { return TcpFrame(vmfUTF8Packet, packet); }
inline Bytes CodeOnly(uint32_t code) {
    Bytes out;
    PutBE32(out, code);
    return out;
}
inline Bytes ControlFrame(int32_t command) {
    Bytes out;
    PutBE32(out, static_cast<uint32_t>(vmfControl));
    PutBE32(out, static_cast<uint32_t>(command));
    return out;
}
inline Bytes Replies(size_t n) {
    Bytes out;
    for (size_t i = 0; i < n; ++i) PutBE32(out, 1);
    return out;
}

inline std::string Packet(std::string_view items) { return "<BOM>" + std::string(items) + "<EOM>"; }

// A binary message record with the given texts; the other fields carry
// recognisable values.
inline Bytes BinaryRecord(int32_t msgType, std::string_view dispatchId, std::string_view text,
                          std::string_view details) {
    Bytes r(VtBinaryRecordFixedSize, 0);
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) r[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
    };
    auto putChars = [&](size_t at, size_t size, std::string_view s) {
        for (size_t i = 0; i < s.size() && i < size; ++i) r[at + i] = static_cast<uint8_t>(s[i]);
    };
    put32(0, static_cast<uint32_t>(msgType));
    put32(4, 45296789);  // 12:34:56.789
    put32(8, 738000);
    put32(16, static_cast<uint32_t>(text.size()));
    put32(20, static_cast<uint32_t>(details.size()));
    put32(24, 4242);
    putChars(28, 26, "worker");
    putChars(54, 42, dispatchId);
    putChars(96, 16, "HOST1");
    putChars(112, 41, "app");
    putChars(153, 41, "cat");
    put32(194, 0x00112233);
    put32(198, 0x00445566);
    putChars(202, 41, "type");
    PutText(r, text);
    PutText(r, details);
    return r;
}

// The queue with its event, and a recording host installed for the test.
class TQueueFixture {
public:
    TVtEvent Event{VtMessageAvailableSignalName, true, false};
    TVantrelMessageQueue Queue{&Event};
    TRecordingHost Host;

    // Waits until `n` messages have been queued (taking them), or the time
    // is up; returns what arrived.
    std::vector<std::unique_ptr<TVantrelMessage>> TakeMessages(size_t n, std::chrono::milliseconds limit = 5s) {
        std::vector<std::unique_ptr<TVantrelMessage>> out;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
            if (auto m = Queue.TakeFirst())
                out.push_back(std::move(m));
            else
                std::this_thread::sleep_for(1ms);
        }
        return out;
    }
    std::vector<std::string> TakeTexts(size_t n, std::chrono::milliseconds limit = 5s) {
        std::vector<std::string> out;
        for (const auto& m : TakeMessages(n, limit)) out.push_back(m->MsgText());
        return out;
    }
    std::vector<std::string> LogTexts() const {
        std::vector<std::string> out;
        for (const TLogEntry& e : Host.Log()) out.push_back(e.Text);
        return out;
    }
};

// A blocking-style TCP client whose reads end after a time-out.
class TTcpTestClient {
public:
    TTcpTestClient() = default;

    bool Connect(const asio::ip::address& address, uint16_t port) {
        asio::error_code ec;
        FSocket.connect(asio::ip::tcp::endpoint(address, port), ec);
        return !ec;
    }
    bool Connect(uint16_t port) { return Connect(asio::ip::make_address("127.0.0.1"), port); }

    void Send(const Bytes& bytes) { asio::write(FSocket, asio::buffer(bytes)); }

    // Reads exactly `n` bytes, or what arrived before the peer closed or the
    // time ran out. `closed` tells whether the connection ended.
    Bytes Read(size_t n, std::chrono::milliseconds limit, bool* closed = nullptr) {
        Bytes out(n);
        size_t got = 0;
        bool ended = false;
        bool done = false;
        asio::async_read(FSocket, asio::buffer(out), [&](const asio::error_code& ec, size_t k) {
            got = k;
            ended = static_cast<bool>(ec) && ec != asio::error::operation_aborted;
            done = true;
        });
        const auto deadline = std::chrono::steady_clock::now() + limit;
        FIo.restart();
        while (!done && FIo.run_one_until(deadline) > 0) {
        }
        // Whatever is still pending ends here.
        asio::error_code ec;
        FSocket.cancel(ec);
        FIo.restart();
        FIo.run();
        out.resize(got);
        if (closed) *closed = ended;
        return out;
    }

    // Sends `bytes` and reads `n` bytes at the same time, on this thread:
    // for a stream longer than the socket buffers hold.
    Bytes Exchange(const Bytes& bytes, size_t n, std::chrono::milliseconds limit) {
        asio::async_write(FSocket, asio::buffer(bytes), [](const asio::error_code&, size_t) {});
        return Read(n, limit);
    }

    // Whether the server ends the connection within the time, and the bytes
    // it sent before.
    bool WaitClosed(std::chrono::milliseconds limit, Bytes* before = nullptr) {
        bool closed = false;
        Bytes got = Read(1 << 20, limit, &closed);
        if (before) *before = std::move(got);
        return closed;
    }

    // Closes with a reset instead of an orderly close.
    void Reset() {
        FSocket.set_option(asio::socket_base::linger(true, 0));
        FSocket.close();
    }
    void Close() {
        asio::error_code ec;
        FSocket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
        FSocket.close(ec);
    }
    asio::ip::tcp::socket& Socket() { return FSocket; }

private:
    asio::io_context FIo;
    asio::ip::tcp::socket FSocket{FIo};
};

// A port that nothing listens on right now.
inline uint16_t FreeTcpPort() {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::tcp::v4(), 0));
    return a.local_endpoint().port();
}

inline bool Ipv6LoopbackAvailable() {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io);
    asio::error_code ec;
    a.open(asio::ip::tcp::v6(), ec);
    if (ec) return false;
    a.bind(asio::ip::tcp::endpoint(asio::ip::make_address("::1"), 0), ec);
    return !ec;
}

// Whether `text` is `prefix` followed by a wildcard address with `port`, as a
// receiver names its sockets: "[::]:port" (IPv6, or both on a dual-stack
// socket) or "0.0.0.0:port".
inline bool NamesWildcard(const std::string& text, const std::string& prefix, uint16_t port) {
    const std::string p = std::to_string(port);
    return text == prefix + std::string("[::]:").append(p) || text == prefix + std::string("0.0.0.0:").append(p);
}

// Polls `pred` until it holds or the time is up.
template <class Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

}  // namespace vt::test
