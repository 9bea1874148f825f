#pragma once
// A UDP socket that sends to one peer, for the client's UDP channel and the
// UDP destination: datagrams go out as they are, nothing comes back, and a
// refusal by the peer's system (nobody listening) is never reported: it
// would otherwise fail the send of a later datagram. Every failure is an
// EVtClientError whose text names the peer ("UDP 127.0.0.1:3434").

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vt {

class TVtDatagramLink {
public:
    // Resolves the host within `timeout` and takes the first address this
    // host can send to as the peer.
    TVtDatagramLink(const std::string& host, uint16_t port, std::chrono::milliseconds timeout);
    ~TVtDatagramLink();
    TVtDatagramLink(const TVtDatagramLink&) = delete;
    TVtDatagramLink& operator=(const TVtDatagramLink&) = delete;

    const std::string& Peer() const;
    // Sends one datagram.
    void Send(std::string_view datagram);

private:
    class TImpl;
    std::unique_ptr<TImpl> FImpl;
};

}  // namespace vt
