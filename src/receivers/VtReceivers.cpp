// The receiver base, the local (copy-data) receiver, and what every receiver
// shares: the payload-to-message decode, the port options, socket error texts.
// The TCP receiver is in VtTcpReceiver.cpp (its connections in
// VtTcpConnection.cpp), the UDP receiver in VtUdpReceiver.cpp.

#include "receivers/VtReceivers.h"

#include <system_error>

#include "base/VtIntText.h"
#include "codec/VantrelMessageUtils.h"
#include "config/VtCommandLine.h"
#include "config/VtDispatcherSettings.h"
#include "net/VtAddressList.h"
#include "core/VtLogTexts.h"
#include "core/VtMetrics.h"
#include "core/VtMessagePool.h"
#include "receivers/VtReceiverSupport.h"

namespace vt {

namespace detail {

void DecodePayload(TVantrelMessage& msg, int32_t code, const uint8_t* data, size_t length) {
    switch (code) {
        case vmfBinaryRecordA:
        case vmfBinaryRecordB:
            MessageFromBinaryRecord(msg, data, length);
            break;
        case vmfVer4_UnicodeXml:
        case vmfVer4_UTF8Xml: {
            std::string warnings;  // no channel reports the parser's warnings
            MessageFromXml(msg, code, data, length, warnings);
            break;
        }
        case vmfUTF8Packet:
            msg.SetAsTransportPacket(AsText(data, length));
            break;
        case vmfCompressedPacket:
            msg.SetAsTransportPacket(DecompressPacketText(data, length));
            break;
        default:
            break;
    }
}

uint16_t PortFromCommandLine(std::string_view option, int32_t def) {
    int32_t value = Int32TextOr(VtCommandLine().GetOption(option), def);
    if (value < 0 || value > 65535) value = def;
    return static_cast<uint16_t>(value);
}

void CheckPort(int32_t value) {
    if (value < 0 || value > 65535) throw EVtRangeError(VtFormat(texts::InvalidPort, value));
}

bool IsTrustedPeer(std::string_view address) {
    if (address.empty()) return false;
    const IVtDispatcherHost* host = VtHost();
    TVtDispatcherSettings* settings = host != nullptr ? VtHost()->Settings() : nullptr;
    // Read again for every question: registrations and control requests are
    // rare, and a reload then takes effect at once.
    const std::string trusted = settings != nullptr ? settings->Security()->TrustedAddresses
                                                    : std::string(VtDefaultTrustedAddresses);
    return TVtAddressList::Parse(trusted).Contains(address);
}

std::string ErrorText(const std::exception& e) {
    if (const auto* se = dynamic_cast<const std::system_error*>(&e)) return se->code().message();
    return e.what();
}

}  // namespace detail

// ===========================================================================
// TVtReceiver

TVtReceiver::TVtReceiver(TVantrelMessageQueue& queue) : FQueue(queue) {}

void TVtReceiver::SetActive(bool value) {
    if (value == FActive) return;
    FActive = value;
    if (value)
        Activate();
    else
        Deactivate();
}

void TVtReceiver::AddMessage(std::unique_ptr<TVantrelMessage> msg) {
    if (msg) FQueue.AddMessage(std::move(msg));
}

void TVtReceiver::Activate() { AddLogMessage(lmInfo, VtFormat(texts::ReceiverStarted, std::string(Caption()))); }

void TVtReceiver::Deactivate() { AddLogMessage(lmInfo, VtFormat(texts::ReceiverStopped, std::string(Caption()))); }

void TVtReceiver::AddLogMessage(TLogMessageType type, std::string_view text) const { VtLog(type, text); }

// ===========================================================================
// TVtCopyDataReceiver

TVtCopyDataReceiver::TVtCopyDataReceiver(TVantrelMessageQueue& queue) : TVtReceiver(queue) { SetActive(true); }

int32_t TVtCopyDataReceiver::HandleWMCopyData(uint32_t dwData, const uint8_t* data, size_t length, uint64_t origin) {
    const auto code = static_cast<int32_t>(dwData);
    switch (code) {
        case vmfBinaryRecordA:
        case vmfBinaryRecordB:
        case vmfVer4_UnicodeXml:
        case vmfCompressedPacket:
            break;
        case vmfUTF8Packet:
            // A packet always ends with "<EOM>": a last byte that is not ">"
            // is the sender's terminating NUL.
            if (length > 0 && data[length - 1] != '>') --length;
            break;
        case vmfVer4_UTF8Xml:
            Metrics().Channel(TVtInputChannel::Local).Reject();
            AddLogMessage(lmWarning, texts::CopyDataUtf8Xml);
            return 1;
        default:
            Metrics().Channel(TVtInputChannel::Local).Reject();
            AddLogMessage(lmWarning, VtFormat(texts::CopyDataUnsupportedFormat, dwData));
            return 1;
    }
    auto msg = NewMessage();
    detail::DecodePayload(*msg, code, data, length);
    msg->SetOrigin(origin);
    // Packets of the local channel come from this machine's own users.
    msg->SetSender({}, true);
    AddMessage(std::move(msg));
    Metrics().Channel(TVtInputChannel::Local).Received(length);
    return 1;
}

void TVtCopyDataReceiver::QueueResultRequest(uint64_t origin, std::string_view dispatchID,
                                             std::shared_ptr<TVtResultTicket> ticket) {
    auto msg = NewMessage();
    msg->SetDispatchID(std::string(dispatchID));
    msg->SetOrigin(origin);
    msg->SetResultTicket(std::move(ticket));
    AddMessage(std::move(msg));
}

}  // namespace vt
