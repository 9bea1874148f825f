/*
 * Receives datagrams on a Unix datagram socket bound at a given path and records each one it
 * receives, in order. Receive runs the private io_context for at most the time-out and cancels the
 * pending read if nothing arrived. WaitFor calls Receive repeatedly against one shared deadline.
 * The static helpers split a datagram into its non-empty lines and match whole lines or "name="
 * prefixes.
 */
#include "support/NotifySocket.h"

namespace vt::test {

TNotifySocket::TNotifySocket(const std::filesystem::path& path) : FSocket(FIo), FPath(path.string()) {
    // Any socket file left at the path is removed first, because binding to an existing file
    // fails.
    std::filesystem::remove(path);
    FSocket.open();
    FSocket.bind(asio::local::datagram_protocol::endpoint(FPath));
}

std::optional<std::string> TNotifySocket::Receive(std::chrono::milliseconds timeout) {
    std::string buffer(4096, '\0');
    std::optional<std::string> got;
    FSocket.async_receive(asio::buffer(buffer), [&](const asio::error_code& ec, size_t n) {
        if (!ec) got = buffer.substr(0, n);
    });
    // The io_context is stopped after its previous run, so it needs a restart before it runs
    // again.
    FIo.restart();
    FIo.run_for(timeout);
    // A run that did not stop ran out of time with the read still pending. Cancel makes the
    // handler run with an error, and the second run completes it, so the handler, which refers to
    // locals, cannot run after this call returns.
    if (!FIo.stopped()) {
        FSocket.cancel();
        FIo.restart();
        FIo.run();
    }
    if (got) FReceived.push_back(*got);
    return got;
}

std::optional<size_t> TNotifySocket::WaitFor(std::string_view field, std::chrono::milliseconds timeout) {
    return WaitFor([&](const std::string& d) { return Has(d, field); }, timeout);
}

std::optional<size_t> TNotifySocket::WaitFor(const std::function<bool(const std::string&)>& match,
                                             std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Each Receive gets only the time still left. Datagrams that do not match stay in
        // FReceived.
        if (left.count() <= 0) return std::nullopt;
        const std::optional<std::string> d = Receive(left);
        if (!d) return std::nullopt;
        if (match(*d)) return FReceived.size() - 1;
    }
}

void TNotifySocket::Drain() {
    std::string buffer(4096, '\0');
    while (FSocket.available() > 0) FSocket.receive(asio::buffer(buffer));
    FReceived.clear();
}

size_t TNotifySocket::Count(std::string_view field) const {
    size_t n = 0;
    for (const std::string& d : FReceived) n += Has(d, field);
    return n;
}

std::string TNotifySocket::Text() const {
    std::string all;
    // Each datagram is copied, so replacing its line breaks leaves FReceived unchanged.
    for (std::string d : FReceived) {
        for (char& c : d)
            if (c == '\n') c = '|';
        all += d + "\n";
    }
    return all;
}

std::vector<std::string> TNotifySocket::Fields(const std::string& datagram) {
    std::vector<std::string> out;
    size_t start = 0;
    // Empty lines are dropped. For example, "A\n\nB\n" gives {"A", "B"}, and an empty datagram
    // gives an empty list.
    while (start <= datagram.size()) {
        const size_t end = datagram.find('\n', start);
        const std::string line = datagram.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!line.empty()) out.push_back(line);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

bool TNotifySocket::Has(const std::string& datagram, std::string_view field) {
    for (const std::string& f : Fields(datagram))
        if (f == field) return true;
    return false;
}

// The first matching line wins. A line "STATUS=" gives an empty value, not nullopt.
std::optional<std::string> TNotifySocket::Value(const std::string& datagram, std::string_view name) {
    const std::string prefix = std::string(name) + "=";
    for (const std::string& f : Fields(datagram))
        if (f.starts_with(prefix)) return f.substr(prefix.size());
    return std::nullopt;
}

}  // namespace vt::test
