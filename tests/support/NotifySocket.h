#pragma once
// A stand-in for the service manager's notification socket: a Unix datagram
// socket bound in a test's folder, whose path a test hands a program in
// NOTIFY_SOCKET. Every datagram received is kept, in order of arrival.

#include "net/VtAsio.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vt::test {

class TNotifySocket {
public:
    explicit TNotifySocket(const std::filesystem::path& path);
    const std::string& Path() const { return FPath; }

    // The next datagram, or nullopt when none came within `timeout`.
    std::optional<std::string> Receive(std::chrono::milliseconds timeout);
    // Receives until a datagram has the line `field` ("READY=1"); its index
    // in Received(), or nullopt on time-out.
    std::optional<size_t> WaitFor(std::string_view field, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Receives until a datagram satisfies `match`; its index, or nullopt.
    std::optional<size_t> WaitFor(const std::function<bool(const std::string&)>& match,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Receives what has arrived by now and forgets everything received.
    void Drain();
    const std::vector<std::string>& Received() const { return FReceived; }
    // How many received datagrams have the line `field`.
    size_t Count(std::string_view field) const;
    // Every received datagram, one a line with "|" for its line breaks, for
    // messages of failed expectations.
    std::string Text() const;

    // The lines of a datagram ("READY=1\nSTATUS=..." as two).
    static std::vector<std::string> Fields(const std::string& datagram);
    static bool Has(const std::string& datagram, std::string_view field);
    // The value of the line "name=value", or nullopt.
    static std::optional<std::string> Value(const std::string& datagram, std::string_view name);

private:
    asio::io_context FIo;
    asio::local::datagram_protocol::socket FSocket;
    std::string FPath;
    std::vector<std::string> FReceived;
};

}  // namespace vt::test
