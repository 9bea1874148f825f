/*
 * Implements the TCP and UDP destinations that forward messages to another dispatcher, and the
 * random GUID and port checks they use. Before each message, TVtRemoteTransporter::PrepareDelivery
 * registers a dispatch ID at the remote side when needed. The ID is bound there to
 * RemoteDestinationDetails by a type 91 message, and PrepareDelivery then stamps the message with
 * that ID. The concrete classes' DeliverMessage does the network send. Their DeliveryFailed drops
 * the channel so that the next message opens a new one, and the TCP one also marks the
 * registration to be sent again. Each destructor sends the type 92 unregistration before it
 * releases its channel.
 */
#include "transporters/VtRemoteTransporters.h"

#include <array>
#include <utility>
#include <exception>
#include <random>

#include "base/VtErrors.h"
#include "client/VtClientChannels.h"
#include "codec/VantrelMessageUtils.h"
#include "config/VantrelPlatform.h"
#include "core/VtDispatcherGlobal.h"
#include "core/VtLogTexts.h"
#include "net/VtTlsContext.h"
#include "platform/VtOs.h"

namespace vt {

// ---------------------------------------------------------------------------
// GUID

std::string NewGuidText() {
    // One generator per thread, seeded from the system's entropy source: the
    // IDs of two dispatchers started at the same moment must still differ.
    thread_local std::mt19937_64 gen = [] {
        std::random_device rd;
        // Eight 32-bit draws feed seed_seq, which spreads them over the generator's whole state
        // rather than seeding it from a single value.
        std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
        return std::mt19937_64(seq);
    }();
    std::array<uint8_t, 16> b{};
    // Two 64-bit draws fill the 16 bytes, each written low byte first.
    for (size_t i = 0; i < b.size(); i += 8) {
        const uint64_t v = gen();
        for (size_t k = 0; k < 8; ++k) b[i + k] = static_cast<uint8_t>(v >> (8 * k));
    }
    // The top four bits of byte 6 become 0100; for example, 0xA7 becomes 0x47. In byte 8 the top
    // two bits become 10; for example, 0xFF becomes 0xBF.
    b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out = "{";
    for (size_t i = 0; i < b.size(); ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give hex groups of 8-4-4-4-12 digits. That is 32 hex
        // digits, 4 dashes and 2 braces, 38 characters in all.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(kHex[b[i] >> 4]);
        out.push_back(kHex[b[i] & 0x0F]);
    }
    out.push_back('}');
    return out;
}

uint16_t RemotePort(int32_t port) {
    // 0 and 70000 both throw; 3434 passes through unchanged. A bad value surfaces at delivery
    // time, not when the option is set.
    if (port < 1 || port > 65535) throw EVtDispatcherException(VtFormat(texts::RemotePortInvalid, port));
    return static_cast<uint16_t>(port);
}

// ---------------------------------------------------------------------------
// Remote base: registration, unregistration, stamping

const TVtOptionTable& TVtRemoteTransporter::Options() {
    using T = TVtRemoteTransporter;
    using V = TVtOptionValue;
    // Each entry lists the option's name, type, default text, help text, a setter and a getter.
    // The Registered setter writes FRegistered directly. When it is True, PrepareDelivery never
    // calls Register, so messages carry FRemoteDispatchID, which stays empty unless a registration
    // set it.
    static constexpr TVtOptionDef kOptions[] = {
        {"RemoteDestinationDetails", TVtOptionType::Text, "Viewer",
         "Destination string that the remote dispatcher binds the forwarded messages to, brackets "
         "included: File[Path=$(Logs)/remote.vtl] writes them to a log file there.",
         [](TVtTransporter& t, const V& v) { static_cast<T&>(t).FRemoteDestinationDetails.assign(v.Text); },
         [](const TVtTransporter& t) { return OptionText(static_cast<const T&>(t).FRemoteDestinationDetails); }},
        {"Registered", TVtOptionType::Boolean, "False",
         "True: register nothing at the remote dispatcher; messages go with an empty dispatch ID, "
         "which the remote dispatcher does not find unless it is bound there otherwise.",
         [](TVtTransporter& t, const V& v) { static_cast<T&>(t).FRegistered = v.Bool; },
         [](const TVtTransporter& t) { return OptionText(static_cast<const T&>(t).FRegistered); }},
        QueueSizeOption,
    };
    // The base table names no further table; the TCP and UDP tables name this one as theirs.
    static const TVtOptionTable table{kOptions, nullptr};
    return table;
}

// Every control message carries the current remote ID, the fixed application name, this process
// and this computer. Only the registration (91) also carries the destination string that the ID is
// bound to.
TVantrelMessage TVtRemoteTransporter::ControlMessage(int32_t msgType) const {
    TVantrelMessage msg;
    msg.SetMsgType(msgType);
    msg.SetDispatchID(FRemoteDispatchID);
    msg.SetAppName(VtRemoteAppName);
    msg.SetProcessID(os::CurrentProcessId());
    msg.SetComputerName(GetLocalComputerName());
    if (msgType == 91) msg.SetMsgText(FRemoteDestinationDetails);
    return msg;
}

// The result is dropped; a failed registration has already been logged or reported by Register.
void TVtRemoteTransporter::RegisterRemoteDispatchID() { (void)Register(); }

bool TVtRemoteTransporter::Register() {
    FRegistered = true;
    try {
        // An ID preset with SetNextRemoteDispatchID is taken once. std::exchange leaves it empty,
        // so any later registration gets a fresh GUID.
        FRemoteDispatchID = FNextRemoteDispatchID.empty() ? NewGuidText() : std::exchange(FNextRemoteDispatchID, {});
        // A fresh registration supersedes any pending request to register again.
        FRegisterAgain = false;
        return SendRegistration();
    } catch (const std::exception& e) {
        // Any exception, including one from building the ID, is logged with the destination name.
        // FRegistered goes back to false so that the next PrepareDelivery tries Register again.
        VtLog(lmError, VtFormat(texts::RemoteRegisterException, std::string(DestinationName()), std::string(e.what())));
        FRegistered = false;
        return true;
    }
}

// DeliverMessage is called directly rather than through the message path, so PrepareDelivery does
// not run for the registration itself and cannot recurse into it.
bool TVtRemoteTransporter::SendRegistration() {
    // Registered is already set, so this does not register again.
    TVantrelMessage msg = ControlMessage(91);
    try {
        DeliverMessage(msg);
        return true;
    } catch (const std::exception& e) {
        // The concrete class resets its channel here and decides whether the failure counts. It
        // returns nullopt only for an orderly close by the remote side.
        const std::optional<std::string> text = DeliveryFailed(e);
        // Closed by the remote in an orderly way: it may well have taken the
        // registration, and the message goes on as it always did.
        if (!text) return true;
        ReportSendFailure(*text);
        // The failure text is kept so that PrepareDelivery can fail the message it was preparing
        // with the same reason.
        FRegistrationFailure = *text;
        return false;
    }
}

void TVtRemoteTransporter::UnregisterRemoteDispatchID() {
    // Nothing is sent when no registration was made (or the Registered option suppressed it), or
    // when the class opts out of unregistering.
    if (!FRegistered || !UnregistersOnDestroy()) return;
    TVantrelMessage msg = ControlMessage(92);
    // Unlike the registration, the unregistration goes through SendMessage, the path taken by
    // ordinary messages.
    SendMessage(msg);
}

void TVtRemoteTransporter::UnregisterOnDestroy() noexcept {
    try {
        UnregisterRemoteDispatchID();
    } catch (...) {
        // Nothing may leave a destructor; the remote binding expires there.
    }
}

// Three cases: not yet registered, so register with a new or preset ID; registered but a delivery
// failed since, so resend the same ID; or registered and fine, so only stamp.
void TVtRemoteTransporter::PrepareDelivery(TVantrelMessage& msg) {
    bool registered = true;
    if (!FRegistered) {
        registered = Register();
    } else if (FRegisterAgain) {
        // A delivery failed since the registration, which may itself have
        // failed, or the remote may have restarted without it: the same ID
        // is registered again before the next message, so that what the
        // remote now receives has somewhere to go.
        FRegisterAgain = false;
        registered = SendRegistration();
    }
    // The ID is stamped even when the registration failed, so a spooled copy of the message keeps
    // the ID that will be registered again.
    msg.SetDispatchID(FRemoteDispatchID);
    // A message sent after a registration that did not arrive would reach a
    // remote that has nowhere to put it (it may have come back in between)
    // and count as delivered: it fails with the registration instead, so
    // that a spool keeps it until the registration has gone again.
    if (!registered) FailThisDelivery(FRegistrationFailure);
}

void TVtRemoteTransporter::RegisterAgainAfterFailure() {
    // An empty ID means nothing was ever registered, for example with Registered=True. Then no
    // registration is forced on the next message.
    if (!FRemoteDispatchID.empty()) FRegisterAgain = true;
}

// ---------------------------------------------------------------------------
// TCP

const TVtOptionTable& TVtTcpTransporter::Options() {
    using T = TVtTcpTransporter;
    using V = TVtOptionValue;
    // The Host setter goes through the virtual SetHost, so a derived class can react to a host
    // change.
    static constexpr TVtOptionDef kOptions[] = {
        {"Host", TVtOptionType::Text, "",
         "Name or address (IPv4 or IPv6) of the remote dispatcher. Required. The name is looked up "
         "again whenever a connection is made.",
         [](TVtTransporter& t, const V& v) { static_cast<T&>(t).SetHost(std::string(v.Text)); },
         [](const TVtTransporter& t) { return OptionText(static_cast<const T&>(t).GetHost()); }},
        {"Port", TVtOptionType::Integer, "3434", "TCP port of the remote dispatcher.",
         [](TVtTransporter& t, const V& v) { static_cast<T&>(t).FPort = v.Int; },
         [](const TVtTransporter& t) { return OptionText(static_cast<const T&>(t).FPort); }},
        {"Compressed", TVtOptionType::Boolean, "False", "Send each packet compressed (zlib).",
         [](TVtTransporter& t, const V& v) { static_cast<T&>(t).FCompressed = v.Bool; },
         [](const TVtTransporter& t) { return OptionText(t.Compressed()); }},
        SpoolOption,
        SpoolSizeOption,
        {"TLS", TVtOptionType::Boolean, "False",
         "True: the connection speaks TLS (1.2 or later), to the remote dispatcher's TLS port. The server's "
         "certificate must be signed by an authority of the system's store (or CAFile) and name Host "
         "(or ServerName); a failed handshake is logged as a warning and counts as a failed delivery. "
         "TLS=True;Port=3436;CAFile=/etc/vantrel/ca.pem trusts a private authority.",
         [](TVtTransporter& t, const V& v) { static_cast<T&>(t).FTls = v.Bool; },
         [](const TVtTransporter& t) { return OptionText(static_cast<const T&>(t).FTls); }},
        {"CAFile", TVtOptionType::Text, "",
         "PEM file of the authorities that may sign the server's certificate, instead of the system's store.",
         [](TVtTransporter& t, const V& v) { static_cast<T&>(t).FCAFile.assign(v.Text); },
         [](const TVtTransporter& t) { return OptionText(static_cast<const T&>(t).FCAFile); }},
        {"Certificate", TVtOptionType::Text, "",
         "PEM file of a client certificate, for a remote dispatcher that asks for one (with PrivateKey).",
         [](TVtTransporter& t, const V& v) { static_cast<T&>(t).FCertificate.assign(v.Text); },
         [](const TVtTransporter& t) { return OptionText(static_cast<const T&>(t).FCertificate); }},
        {"PrivateKey", TVtOptionType::Text, "", "PEM file of the client certificate's key (unencrypted).",
         [](TVtTransporter& t, const V& v) { static_cast<T&>(t).FPrivateKey.assign(v.Text); },
         [](const TVtTransporter& t) { return OptionText(static_cast<const T&>(t).FPrivateKey); }},
        {"ServerName", TVtOptionType::Text, "",
         "The name (or address) the server's certificate must bear, and the name sent in the handshake "
         "(SNI), when it is not Host.",
         [](TVtTransporter& t, const V& v) { static_cast<T&>(t).FServerName.assign(v.Text); },
         [](const TVtTransporter& t) { return OptionText(static_cast<const T&>(t).FServerName); }},
    };
    // The second entry names the base table, where RemoteDestinationDetails, Registered and the
    // queue size option live.
    static const TVtOptionTable table{kOptions, &TVtRemoteTransporter::Options()};
    return table;
}

const TVtTransporterClass& TVtTcpTransporter::Class() {
    // Built once on first use: the class name, a factory for new instances, the option table, the
    // help text, and how a failed send is logged.
    static const TVtTransporterClass cls{
        "TCP", []() -> std::unique_ptr<TVtTransporter> { return std::make_unique<TVtTcpTransporter>(); }, &Options(),
        "Forwards every message to another dispatcher's TCP port over one connection kept open. Before the "
        "first message it registers a dispatch ID of its own there, bound to RemoteDestinationDetails, and "
        "unregisters it when the binding here ends. Connecting, looking up the name included, may take 5 s and "
        "each message 10 s, on a thread of its own, so that no other destination waits; a message "
        "that fails is logged and lost, or kept on disk and sent again with Spool=True. Example: TCP[Host=build01;RemoteDestinationDetails=File[Path=$(Logs)/b.vtl]]",
        TVtSendFailure::Log(texts::TcpSendException), true};
    return cls;
}

// Option defaults are applied at construction, so a transporter is usable before SetOptions runs;
// for example, Port starts as 3434.
TVtTcpTransporter::TVtTcpTransporter() { ApplyOptionDefaults(); }

TVtTcpTransporter::~TVtTcpTransporter() {
    // Unregistering needs the channel, so it must happen before FChannel is released.
    UnregisterOnDestroy();
    FChannel.reset();
}

void TVtTcpTransporter::SetOptions(const std::string& text) {
    // Options that lack a Host entry are refused with HostOptionMissing.
    SetOptionsRequiring(text, "HOST", texts::HostOptionMissing);
    // If the destination details were already found invalid, no further checks run.
    if (InvalidDestinationDetails()) return;
    if (!FTls) {
        // TLS options without TLS would quietly send in the clear.
        const std::pair<const char*, const std::string*> given[] = {{"CAFile", &FCAFile},
                                                                    {"Certificate", &FCertificate},
                                                                    {"PrivateKey", &FPrivateKey},
                                                                    {"ServerName", &FServerName}};
        // The first TLS option set without TLS=True invalidates the destination and names that
        // option. A later one is not reported.
        for (const auto& [name, value] : given) {
            if (!value->empty()) {
                Invalidate(VtFormat(texts::TlsOptionNeedsTls, std::string(name), GetDestinationDetails()));
                return;
            }
        }
        return;
    }
    // A certificate needs its key and a key needs its certificate. Exactly one of the two being
    // set is refused.
    if (FCertificate.empty() != FPrivateKey.empty()) {
        Invalidate(VtFormat(texts::TlsOptionPair, GetDestinationDetails()));
        return;
    }
    // The files are tried now, so that a destination that could never
    // connect is refused at its registration with the reason.
    try {
        // The context is built only to prove the files load; it is discarded, and a new one is
        // built per connection in DeliverMessage.
        NewTlsClientContext({FCAFile, FCertificate, FPrivateKey});
    } catch (const EVtTlsError& e) {
        Invalidate(VtFormat(texts::TlsOptionFiles, std::string(e.what()), GetDestinationDetails()));
    }
}

void TVtTcpTransporter::SetTimeouts(std::chrono::milliseconds connect, std::chrono::milliseconds reply) {
    FConnectTimeout = connect;
    FReplyTimeout = reply;
    // The open connection is dropped so that the next message connects under the new bounds.
    FChannel.reset();
}

void TVtTcpTransporter::DeliverMessage(TVantrelMessage& msg) {
    // A connection that failed, or that the remote side has closed, is
    // replaced by a new one.
    if (FChannel != nullptr && !FChannel->Connected()) FChannel.reset();
    if (FChannel == nullptr) {
        TVtStreamOptions options;
        options.Connect = FConnectTimeout;
        options.Reply = FReplyTimeout;
        options.FixedDeadlines = true;
        // The reply only confirms that the frame was read.
        options.CheckReplyValue = false;
        if (FTls) {
            // A new context per connection rereads the CA, certificate and key files, so files
            // replaced on disk take effect at the next connect.
            options.Tls = NewTlsClientContext({FCAFile, FCertificate, FPrivateKey});
            // The name checked against the certificate, and sent as SNI, is ServerName when set,
            // otherwise Host.
            options.TlsServerName = FServerName.empty() ? FHost : FServerName;
        }
        // RemotePort throws here for a port outside 1..65535, and that exception is handled like
        // any other failed delivery.
        FChannel = std::make_unique<TVtTcpChannel>(FHost, RemotePort(FPort), options);
    }
    // FPacket is a buffer reused across messages. Clearing it first keeps the previous packet from
    // being appended to.
    FPacket.clear();
    msg.AppendAsTransportPacket(FPacket);
    // The format code tells the receiver whether the frame body is the zlib-compressed packet or
    // the plain UTF-8 one.
    if (FCompressed) {
        FChannel->Send(vmfCompressedPacket, CompressPacket(FPacket));
    } else {
        FChannel->Send(vmfUTF8Packet, FPacket);
    }
}

std::optional<std::string> TVtTcpTransporter::DeliveryFailed(const std::exception& error) {
    // The next message connects again.
    FChannel.reset();
    // The remote side may have restarted and lost the binding, so the same ID is registered before
    // the next message.
    RegisterAgainAfterFailure();
    // The remote side closed the connection in an orderly way before its
    // reply: not reported.
    if (dynamic_cast<const EVtClientClosedError*>(&error) != nullptr) return std::nullopt;
    // A failed handshake is also told as such, whatever becomes of the message.
    if (const auto* tls = dynamic_cast<const EVtTlsHandshakeError*>(&error))
        VtLog(lmWarning, VtFormat(texts::TlsHandshakeFailed, tls->Peer(), tls->Reason()));
    // The exception text becomes the reported failure, and for a failed registration also
    // FRegistrationFailure.
    return error.what();
}

// ---------------------------------------------------------------------------
// UDP

const TVtOptionTable& TVtUdpTransporter::Options() {
    using T = TVtUdpTransporter;
    using V = TVtOptionValue;
    static constexpr TVtOptionDef kOptions[] = {
        {"Host", TVtOptionType::Text, "", "Name or address (IPv4 or IPv6) of the remote dispatcher. Required.",
         [](TVtTransporter& t, const V& v) {
             // Changing the host drops the socket, so the next datagram resolves and uses the new
             // address.
             T& u = static_cast<T&>(t);
             u.SetHost(std::string(v.Text));
             u.FChannel.reset();
         },
         [](const TVtTransporter& t) { return OptionText(static_cast<const T&>(t).GetHost()); }},
        {"Port", TVtOptionType::Integer, "3435", "UDP port of the remote dispatcher.",
         [](TVtTransporter& t, const V& v) {
             // Changing the port also drops the socket so the next send targets the new port.
             T& u = static_cast<T&>(t);
             u.FPort = v.Int;
             u.FChannel.reset();
         },
         [](const TVtTransporter& t) { return OptionText(static_cast<const T&>(t).FPort); }},
        {"Compressed", TVtOptionType::Boolean, "False", "Accepted; datagrams are never compressed.",
         [](TVtTransporter& t, const V& v) { static_cast<T&>(t).FCompressed = v.Bool; },
         [](const TVtTransporter& t) { return OptionText(t.Compressed()); }},
    };
    static const TVtOptionTable table{kOptions, &TVtRemoteTransporter::Options()};
    return table;
}

const TVtTransporterClass& TVtUdpTransporter::Class() {
    static const TVtTransporterClass cls{
        "UDP", []() -> std::unique_ptr<TVtTransporter> { return std::make_unique<TVtUdpTransporter>(); }, &Options(),
        "Forwards every message to another dispatcher's UDP port as one datagram, registering a dispatch ID "
        "of its own there first (see TCP). Nothing confirms delivery; characters above U+00FF arrive as \"?\", "
        "and a message too large for a datagram is dropped. Example: UDP[Host=build01;Port=3435]",
        TVtSendFailure::Log(texts::UdpSendException), true};
    return cls;
}

TVtUdpTransporter::TVtUdpTransporter() { ApplyOptionDefaults(); }

TVtUdpTransporter::~TVtUdpTransporter() {
    UnregisterOnDestroy();
    FChannel.reset();
}

void TVtUdpTransporter::SetOptions(const std::string& text) {
    SetOptionsRequiring(text, "HOST", texts::HostOptionMissing);
}

void TVtUdpTransporter::DeliverMessage(TVantrelMessage& msg) {
    // The whole transport packet is Base64-encoded before the size check, so the limit applies to
    // the encoded length.
    const std::string base64 = EncodeBase64(msg.AsTransportPacket());
    // The oversize check comes before any socket is made. An oversize message leaves no channel
    // behind and raises no failure, so it is neither logged nor spooled.
    if (base64.size() > VtMaxUdpBase64Size) return;  // too large for a datagram: dropped
    // The socket is made lazily on the first datagram, or after a failure reset it, with the name
    // lookup bounded by FResolveTimeout.
    if (FChannel == nullptr) FChannel = std::make_unique<TVtUdpChannel>(FHost, RemotePort(FPort), FResolveTimeout);
    FChannel->SendDatagram(UdpDatagramFromBase64(base64));
}

std::optional<std::string> TVtUdpTransporter::DeliveryFailed(const std::exception& error) {
    // A new socket (and a fresh look-up of the name) serves the next message.
    FChannel.reset();
    return error.what();
}

}  // namespace vt
