#include "host/VtLocalChannel.h"

#include <exception>

#include "codec/VtFraming.h"
#include "core/VtDispatcherGlobal.h"
#include "core/VtFormatCodes.h"
#include "core/VtLogTexts.h"
#include "receivers/VtReceivers.h"

namespace vt {

namespace {

TVtLocalPacketHandlers CopyDataHandlers(TVtCopyDataReceiver& receiver, const TVantrelMessageQueue& queue) {
    TVtLocalPacketHandlers h;
    // The main loop cannot wait for room in the queue as a TCP connection
    // does: a connection stops being read instead, and its sender blocks on
    // the full socket until the dispatch thread has caught up.
    h.HoldBack = [&queue] { return queue.OverLimit(); };
    h.Packet = [&receiver](uint64_t session, uint32_t dwData, std::span<const uint8_t> payload) -> uint32_t {
        try {
            return static_cast<uint32_t>(receiver.HandleWMCopyData(dwData, payload.data(), payload.size(), session));
        } catch (const std::exception& e) {
            // Nothing was queued for this packet; the connection stays usable.
            VtLog(lmError, VtFormat(texts::LocalPacketFailed, std::string(e.what())));
            return 0;
        }
    };
    // The registration-result question waits for the dispatch thread, which
    // answers once it has handled what the connection sent before.
    h.Deferred = [&receiver](uint64_t session, uint32_t dwData, std::span<const uint8_t> payload,
                             TVtLocalReply reply) -> std::optional<std::vector<uint8_t>> {
        if (static_cast<int32_t>(dwData) != vmfRegistrationResult) return std::nullopt;
        const auto encode = [](const TVtRegistrationAnswer& a) {
            std::string bytes;
            AppendRegistrationReply(bytes, false, a.State, a.Text);
            return std::vector<uint8_t>(bytes.begin(), bytes.end());
        };
        receiver.QueueResultRequest(
            session, std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()),
            std::make_shared<TVtResultTicket>(
                [reply = std::move(reply), encode](TVtRegistrationAnswer a) { reply(encode(a)); }));
        return encode({vrsUnanswered, {}});
    };
    h.DeferredTimeout = std::chrono::seconds(30);
    h.TooLarge = [](uint32_t cbData, uint32_t) {
        VtLog(lmWarning, VtFormat(texts::LocalPacketTooLarge, static_cast<unsigned>(cbData)));
    };
    h.Accepting = AcceptLogReports(texts::LocalChannelName,
                                   [](TLogMessageType type, std::string_view text) { VtLog(type, text); });
    return h;
}

}  // namespace

TVtLocalChannelServer::TVtLocalChannelServer(asio::io_context& io, TVtCopyDataReceiver& receiver,
                                             const TVantrelMessageQueue& queue, std::string socketPath)
    : FServer(io, std::move(socketPath), CopyDataHandlers(receiver, queue),
              {texts::LocalChannelInUse, texts::LocalChannelFailed}) {}

}  // namespace vt
