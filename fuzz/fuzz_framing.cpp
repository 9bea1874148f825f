// The receivers' wire framing from arbitrary bytes: the TCP frame reader and
// the local packet reader must report the same frames however a stream is cut
// into reads, never use a byte twice or skip one, and never hand out more
// payload than the frame announced; the UDP datagram parser must return a
// view inside the datagram or nothing.
//
// Input: the first byte seeds the cut lengths, the rest is the stream.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "VtFuzzChecks.h"
#include "codec/VantrelMessageUtils.h"
#include "codec/VtFraming.h"

namespace {

using vt::fuzz::Check;

// A small bound, so that the invalid-length paths are reached often.
constexpr uint32_t kBound = 4096;

// Cut positions for one way of splitting the stream, fixed by the seed so that a failing input
// replays the same reads. The state wraps modulo 2^32. For seed 0 it starts at 1, and the first
// step gives 1103527590. Its bits above 16 are 16838, and 16838 % 37 = 3, so the first cut is at
// 4.
std::vector<size_t> Cuts(uint8_t seed, size_t size) {
    std::vector<size_t> cuts;
    uint32_t state = seed * 2654435761u + 1;
    size_t at = 0;
    while (true) {
        state = state * 1103515245u + 12345u;
        // Each step adds 1 to 37, so the cuts rise strictly and no piece is empty.
        at += 1 + (state >> 16) % 37;
        // No cut lies at or past size; Feed appends size itself as the last end.
        if (at >= size) break;
        cuts.push_back(at);
    }
    return cuts;
}

// Runs a fresh reader over the stream, read in pieces that end at each cut and then at size. It
// returns one string per result the reader reports, so that two splittings can be compared as
// lists.
template <class Reader, class Describe, class IsStop>
std::vector<std::string> Feed(const uint8_t* data, size_t size, const std::vector<size_t>& cuts, Describe describe,
                              IsStop isStop) {
    Reader reader(kBound);
    std::vector<std::string> events;
    size_t start = 0;
    std::vector<size_t> ends = cuts;
    ends.push_back(size);
    for (const size_t stop : ends) {
        // A copy per read, wiped afterwards: a view that outlives its read
        // would show the wiped bytes.
        std::vector<uint8_t> piece(data + start, data + stop);
        const uint8_t* p = piece.data();
        const uint8_t* const end = p + piece.size();
        for (;;) {
            const uint8_t* before = p;
            // Parse advances p over the bytes it takes; p must stay between where it started and
            // end.
            const auto r = reader.Parse(p, end);
            Check(p >= before && p <= end, "a reader moved outside its buffer");
            const std::string e = describe(reader, r);
            // An empty event is the need-more result: the reader must have taken every byte,
            // keeping any partial frame itself, before the next read is given.
            if (e.empty()) {
                Check(p == end, "a reader that needs more left bytes unused");
                break;
            }
            events.push_back(e);
            if (isStop(r)) {
                // Counts the bytes left unread, in this piece and in all later ones, so that where
                // the reader stopped is compared too. For size 100, a stop in the piece ending at
                // 60 with 5 bytes left gives rest 45.
                events.push_back("rest " + std::to_string(static_cast<size_t>(end - p) + (size - stop)));
                return events;
            }
        }
        for (uint8_t& b : piece) b = 0xA5;
        start = stop;
    }
    return events;
}

// Turns a TCP result into an event string after checking what that result promises; an empty
// string means more bytes are needed.
std::string TcpEvent(const vt::TVtTcpFrameReader& r, vt::TVtTcpFrameResult result) {
    switch (result) {
        case vt::tfrNeedMore:
            return "";
        case vt::tfrMessage:
            Check(r.Length() >= 0 && static_cast<uint32_t>(r.Length()) <= kBound, "a frame beyond the bound");
            Check(r.Payload().size() == static_cast<size_t>(r.Length()), "payload size differs from its length");
            // Control, Unicode XML and registration-result frames have their own results, so a
            // message frame must carry none of those codes.
            Check(vt::TVtTcpFrameReader::IsSupportedCode(r.Code()) && r.Code() != vt::vmfControl &&
                      r.Code() != vt::vmfVer4_UnicodeXml && r.Code() != vt::vmfRegistrationResult,
                  "a message frame with a code that has none");
            return "M" + std::to_string(r.Code()) + ":" +
                   std::string(reinterpret_cast<const char*>(r.Payload().data()), r.Payload().size());
        case vt::tfrResultRequest:
            Check(r.Code() == vt::vmfRegistrationResult, "a result question with another code");
            Check(r.Payload().size() == static_cast<size_t>(r.Length()), "payload size differs from its length");
            return "Q" + std::string(reinterpret_cast<const char*>(r.Payload().data()), r.Payload().size());
        case vt::tfrControl:
            return "C" + std::to_string(r.Command());
        case vt::tfrUnicodeXml:
            return "U";
        case vt::tfrUnsupported:
            Check(!vt::TVtTcpFrameReader::IsSupportedCode(r.Code()), "a supported code was refused");
            return "X" + std::to_string(r.Code());
        case vt::tfrInvalidLength:
            Check(r.Length() < 0 || static_cast<uint32_t>(r.Length()) > kBound, "a valid length was refused");
            return "L" + std::to_string(r.Length());
    }
    // Reached only for a value outside the listed results.
    return "?";
}

// Does the same for the local packet reader, where a packet's payload size is its cbData.
std::string LocalEvent(const vt::TVtLocalPacketReader& r, vt::TVtLocalPacketResult result) {
    switch (result) {
        case vt::lprNeedMore:
            return "";
        case vt::lprPacket:
            Check(r.Payload().size() == r.CbData() && r.CbData() <= kBound, "payload size differs from cbData");
            return "P" + std::to_string(r.DwData()) + ":" +
                   std::string(reinterpret_cast<const char*>(r.Payload().data()), r.Payload().size());
        case vt::lprTooLarge:
            Check(r.CbData() > kBound, "a packet within the bound was refused");
            return "T" + std::to_string(r.CbData());
    }
    return "?";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t seed = data[0];
    ++data;
    --size;

    // With no cuts, the whole stream goes in one read; this is the reference that the other
    // splittings must match.
    const std::vector<size_t> whole;
    const std::vector<size_t> cuts = Cuts(seed, size);
    std::vector<size_t> bytes;
    // A cut after every byte; it is used only below 512 bytes, where it splits the stream into
    // single bytes.
    for (size_t i = 1; i < size && i < 512; ++i) bytes.push_back(i);

    // After these results the stream is not read further, and Feed records how much was left.
    const auto tcpStop = [](vt::TVtTcpFrameResult r) { return r == vt::tfrUnsupported || r == vt::tfrInvalidLength; };
    const auto tcp = Feed<vt::TVtTcpFrameReader>(data, size, whole, TcpEvent, tcpStop);
    Check(Feed<vt::TVtTcpFrameReader>(data, size, cuts, TcpEvent, tcpStop) == tcp,
          "TCP frames depend on where the reads were cut");
    if (size < 512)
        Check(Feed<vt::TVtTcpFrameReader>(data, size, bytes, TcpEvent, tcpStop) == tcp,
              "TCP frames differ when read byte by byte");

    const auto localStop = [](vt::TVtLocalPacketResult r) { return r == vt::lprTooLarge; };
    const auto local = Feed<vt::TVtLocalPacketReader>(data, size, whole, LocalEvent, localStop);
    Check(Feed<vt::TVtLocalPacketReader>(data, size, cuts, LocalEvent, localStop) == local,
          "local packets depend on where the reads were cut");

    const std::string_view datagram(reinterpret_cast<const char*>(data), size);
    // A parsed datagram yields a view into the same bytes, and is taken only when <MSG> occurs in
    // it.
    if (const auto b64 = vt::ParseUdpDatagram(datagram)) {
        Check(b64->data() >= datagram.data() && b64->data() + b64->size() <= datagram.data() + datagram.size(),
              "the datagram payload lies outside the datagram");
        Check(datagram.find("<MSG>") != std::string_view::npos, "a datagram without <MSG> was taken");
    }
    return 0;
}
