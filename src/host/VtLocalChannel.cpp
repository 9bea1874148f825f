#include "host/VtLocalChannel.h"

#include <exception>

#include "codec/VtFraming.h"
#include "core/VtDispatcherGlobal.h"
#include "core/VtFormatCodes.h"
#include "core/VtLogTexts.h"
#include "receivers/VtReceivers.h"

namespace vt {

namespace {

std::vector<uint8_t> StatusAnswerBytes(std::string_view json) {
    std::vector<uint8_t> out;
    const auto word = [&out](uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    word(static_cast<uint32_t>(vmfStatusQuestion));
    word(static_cast<uint32_t>(json.size()));
    out.insert(out.end(), json.begin(), json.end());
    return out;
}

TVtLocalPacketHandlers CopyDataHandlers(TVtCopyDataReceiver& receiver, const TVantrelMessageQueue& queue,
                                        TVtLocalChannelServer::TStatusAnswer statusAnswer) {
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
    h.Deferred = [&receiver, statusAnswer = std::move(statusAnswer)](uint64_t session, uint32_t dwData, std::span<const uint8_t> payload,
                             TVtLocalReply reply) -> std::optional<std::vector<uint8_t>> {
        // Answered at once, on the main loop: it only reads what the other
        // threads publish.
        if (static_cast<int32_t>(dwData) == vmfStatusQuestion) {
            const std::string_view what(reinterpret_cast<const char*>(payload.data()), payload.size());
            std::vector<uint8_t> bytes = StatusAnswerBytes(statusAnswer ? statusAnswer(what) : std::string());
            // The reply is posted to the loop, so it goes out right after
            // this packet's deferral has been set up.
            reply(bytes);
            return bytes;
        }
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
                                             const TVantrelMessageQueue& queue, std::string socketPath,
                                             TStatusAnswer statusAnswer)
    : FServer(io, std::move(socketPath), CopyDataHandlers(receiver, queue, std::move(statusAnswer)),
              {texts::LocalChannelInUse, texts::LocalChannelFailed}) {}

}  // namespace vt
