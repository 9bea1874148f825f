#pragma once
// Destinations that forward to another dispatcher: "TCP" and "UDP" (here) and
// "HTTP" (VtHttpTransporter.h). Before its first message a remote destination
// registers a dispatch ID of its own (a new GUID) at the remote dispatcher,
// bound to RemoteDestinationDetails; it then stamps every forwarded message
// with that ID. TCP and UDP unregister the ID when they are destroyed.
//
// Sending runs on the dispatch thread. Every wait on the network is bounded,
// so a dead or slow remote side costs at most the bounds per message.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "transporters/VtTransporters.h"

namespace vt {

class TVtTcpChannel;
class TVtUdpChannel;

// A random (version 4) GUID in its 38-character braced upper-case form,
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
std::string NewGuidText();

// What remote dispatchers see as the sending application.
inline constexpr const char* VtRemoteAppName = "Remote VtDispatcher";

class TVtRemoteTransporter : public TVtTransporter {
public:
    TVtRemoteTransporter() = default;
    // Derived classes unregister in their own destructors (UnregisterOnDestroy)
    // while their client still exists.
    ~TVtRemoteTransporter() override = default;

    static const TVtOptionTable& Options();

    const std::string& RemoteDispatchID() const { return FRemoteDispatchID; }
    const std::string& RemoteDestinationDetails() const { return FRemoteDestinationDetails; }
    bool Registered() const { return FRegistered; }
    virtual std::string GetHost() const { return FHost; }
    virtual void SetHost(const std::string& host) { FHost = host; }

    virtual void RegisterRemoteDispatchID();
    virtual void UnregisterRemoteDispatchID();
    // Whether destruction sends the unregistration.
    virtual bool UnregistersOnDestroy() const { return true; }

    // The ID the next registration takes instead of a new one (set by the
    // delivery lane, which stamped the messages with it already).
    void SetNextRemoteDispatchID(std::string id) { FNextRemoteDispatchID = std::move(id); }

    // The registration (type 91) or unregistration (type 92) message.
    TVantrelMessage ControlMessage(int32_t msgType) const;

protected:
    // Before every message: registers when needed, then writes the remote
    // dispatch ID into `msg` (the application's ID is not put back). The
    // registration is sent through SendMessage, so a failure to send it is
    // reported as any message's; the concrete classes' DeliverMessage sends.
    void PrepareDelivery(TVantrelMessage& msg) final;
    // Called first by the destructor of every concrete class.
    void UnregisterOnDestroy() noexcept;
    // After a failed delivery: the registration goes again before the next
    // message (only when this destination registered one).
    void RegisterAgainAfterFailure();
    // Registers with a new ID (or the one set for the next registration);
    // false when the registration failed (it was reported).
    bool Register();
    // Sends the registration of the current ID; false when it failed (it was
    // reported, and FRegistrationFailure says why).
    bool SendRegistration();
    std::string FRegistrationFailure;

    bool FRegistered = false;
    bool FRegisterAgain = false;
    std::string FNextRemoteDispatchID;
    std::string FRemoteDispatchID;
    // Option values; their defaults come from the option table.
    std::string FRemoteDestinationDetails;
    std::string FHost;
};

// Frames on one TCP connection, kept open between messages: format code and
// length (both 32-bit big-endian) and the packet, plain or compressed; each
// frame waits for the 4-byte reply.
class TVtTcpTransporter : public TVtRemoteTransporter {
public:
    static constexpr std::chrono::milliseconds kConnectTimeout{5000};
    static constexpr std::chrono::milliseconds kReplyTimeout{10000};

    TVtTcpTransporter();
    ~TVtTcpTransporter() override;

    static const TVtTransporterClass& Class();
    static const TVtOptionTable& Options();
    const TVtTransporterClass& TransporterClass() const override { return Class(); }

    // The options must mention "HOST".
    void SetOptions(const std::string& text) override;

    int32_t Port() const { return FPort; }
    // Bounds of connecting (resolving included) and of one frame's write and
    // reply; tests shorten them.
    void SetTimeouts(std::chrono::milliseconds connect, std::chrono::milliseconds reply);
    // Whether a connection is open now.
    bool HasConnection() const { return FChannel != nullptr; }
    bool UsesTls() const { return FTls; }

protected:
    // Connects when no connection is open and sends one frame; an error is
    // reported (the message is lost) and the next message connects again.
    void DeliverMessage(TVantrelMessage& msg) override;
    std::optional<std::string> DeliveryFailed(const std::exception& error) override;

private:
    int32_t FPort = 0;
    std::chrono::milliseconds FConnectTimeout = kConnectTimeout;
    std::chrono::milliseconds FReplyTimeout = kReplyTimeout;
    // TLS options. The files are read again for every new connection, so
    // that renewed ones are used without a new registration.
    bool FTls = false;
    std::string FCAFile;
    std::string FCertificate;
    std::string FPrivateKey;
    std::string FServerName;
    std::unique_ptr<TVtTcpChannel> FChannel;
    std::string FPacket;
};

// One datagram per message: "<MSG>2130706436&" L "<DTL>" B, where B is the
// Base64 of the packet text and L its length. A message whose B would have
// 65535 characters or more is dropped without a log line.
class TVtUdpTransporter : public TVtRemoteTransporter {
public:
    static constexpr std::chrono::milliseconds kResolveTimeout{5000};

    TVtUdpTransporter();
    ~TVtUdpTransporter() override;

    static const TVtTransporterClass& Class();
    static const TVtOptionTable& Options();
    const TVtTransporterClass& TransporterClass() const override { return Class(); }

    // The options must mention "HOST".
    void SetOptions(const std::string& text) override;

    int32_t Port() const { return FPort; }
    // Bound of looking the host up; tests shorten it.
    void SetResolveTimeout(std::chrono::milliseconds timeout) { FResolveTimeout = timeout; }

protected:
    // Sends one datagram; an error is reported (the message is lost) and
    // the next message uses a new socket.
    void DeliverMessage(TVantrelMessage& msg) override;
    std::optional<std::string> DeliveryFailed(const std::exception& error) override;

private:
    int32_t FPort = 0;
    std::chrono::milliseconds FResolveTimeout = kResolveTimeout;
    std::unique_ptr<TVtUdpChannel> FChannel;
};

// Shared by the remote destinations: a port option value as a socket port;
// throws EVtDispatcherException for one outside 1..65535.
uint16_t RemotePort(int32_t port);

}  // namespace vt
