#include "host/VtLocalChannel.h"

#include <exception>

#include "core/VtDispatcherGlobal.h"
#include "core/VtLogTexts.h"
#include "receivers/VtReceivers.h"

namespace vt {

namespace {

TVtLocalPacketHandlers CopyDataHandlers(TVtCopyDataReceiver& receiver) {
    TVtLocalPacketHandlers h;
    h.Packet = [&receiver](uint32_t dwData, std::span<const uint8_t> payload) -> uint32_t {
        try {
            return static_cast<uint32_t>(receiver.HandleWMCopyData(dwData, payload.data(), payload.size()));
        } catch (const std::exception& e) {
            // Nothing was queued for this packet; the connection stays usable.
            VtLog(lmError, VtFormat(texts::LocalPacketFailed, std::string(e.what())));
            return 0;
        }
    };
    h.TooLarge = [](uint32_t cbData, uint32_t) {
        VtLog(lmWarning, VtFormat(texts::LocalPacketTooLarge, static_cast<unsigned>(cbData)));
    };
    h.Accepting = AcceptLogReports(texts::LocalChannelName,
                                   [](TLogMessageType type, std::string_view text) { VtLog(type, text); });
    return h;
}

}  // namespace

TVtLocalChannelServer::TVtLocalChannelServer(asio::io_context& io, TVtCopyDataReceiver& receiver, std::string socketPath)
    : FServer(io, std::move(socketPath), CopyDataHandlers(receiver),
              {texts::LocalChannelInUse, texts::LocalChannelFailed}) {}

}  // namespace vt
