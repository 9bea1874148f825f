/*
 * Tests the framing code: the little-endian local packet reader, the big-endian TCP frame reader,
 * the UDP datagram parser, the header writers and registration-result replies. The reader tables
 * run through FeedPieces under three cut plans (whole, one byte at a time, and every single
 * split), so each result must be the same however the stream is cut. Each piece is copied into a
 * scratch buffer that is wiped after use, so a payload still pointing into an old piece shows up
 * as wrong bytes. The writers are checked against exact bytes and by reading their output back
 * with the readers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "base/VtErrors.h"
#include "codec/VtFraming.h"
#include "core/VtFormatCodes.h"
#include "support/ReceiverTestSupport.h"

namespace vt {
namespace {

using test::Bytes;
using test::Concat;

// Upper-case hex with no leading zeros, as in the expected "7F000004" or "7".
std::string Hex(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "%X", v);
    return b;
}
// Bytes as a string, so payloads can be compared with text.
std::string Text(std::span<const uint8_t> s) { return std::string(s.begin(), s.end()); }

// How the bytes reach the reader.
enum TFeed { fdWhole, fdByteByByte, fdEverySplit };

// Feeds `stream` in pieces, each copied into a scratch buffer that is wiped
// after the call (so a payload that was not copied shows up as garbage), and
// records every result with `describe`. Reading stops at the first
// stopping result; "rest=N" tells how many bytes were left unused.
template <class Reader, class Describe, class IsStop>
std::vector<std::string> FeedPieces(Reader& reader, const Bytes& stream, const std::vector<size_t>& cuts,
                                    Describe describe, IsStop isStop) {
    std::vector<std::string> events;
    size_t start = 0;
    // Piece ends are the cut positions plus the stream's end: cuts {3, 5} on 8 bytes give pieces
    // [0,3), [3,5) and [5,8).
    std::vector<size_t> ends = cuts;
    ends.push_back(stream.size());
    for (const size_t stop : ends) {
        // Each piece lives only in this copy, which is wiped before the next piece comes.
        Bytes scratch(stream.begin() + static_cast<std::ptrdiff_t>(start),
                      stream.begin() + static_cast<std::ptrdiff_t>(stop));
        const uint8_t* p = scratch.data();
        const uint8_t* const end = p + scratch.size();
        for (;;) {
            const auto r = reader.Parse(p, end);
            const std::string e = describe(r);
            // An empty description stands for need-more, which ends this piece.
            if (e.empty()) break;  // need more
            events.push_back(e);
            if (isStop(r)) {
                // Unused bytes are what is left of this piece plus every later piece; in "code 1
                // stops" the 9 left are packet frame "b", an 8-byte header and one payload byte.
                events.push_back("rest=" + std::to_string(static_cast<size_t>(end - p) + (stream.size() - stop)));
                // A stopped reader uses nothing more.
                const uint8_t* q = p;
                // Parsing after a stop gives the same result again and moves nothing.
                EXPECT_EQ(reader.Parse(q, end), r);
                EXPECT_EQ(q, p);
                return events;
            }
        }
        // The next piece starts at stop, so a reader that left bytes of this piece unused would
        // lose them.
        EXPECT_EQ(p, end) << "a reader that needs more uses every byte";
        // 0xEE garbage shows up in any later payload that still points into this piece.
        std::fill(scratch.begin(), scratch.end(), 0xEE);
        start = stop;
    }
    return events;
}

std::vector<std::vector<size_t>> CutPlans(TFeed feed, size_t size) {
    std::vector<std::vector<size_t>> plans;
    switch (feed) {
        // One plan with no cuts: the stream in one call.
        case fdWhole:
            plans.push_back({});
            break;
        case fdByteByByte: {
            std::vector<size_t> cuts;
            // Cuts after every byte; a stream of 0 or 1 bytes gets no cuts.
            for (size_t i = 1; i < size; ++i) cuts.push_back(i);
            plans.push_back(cuts);
            break;
        }
        case fdEverySplit:
            // One plan per position, each with a single cut: 4 bytes give {1}, {2}, {3}.
            for (size_t i = 1; i < size; ++i) plans.push_back({i});
            break;
    }
    return plans;
}

// ---------------------------------------------------------------------------
// Local packets

Bytes LocalPacket(uint32_t dwData, std::string_view payload) {
    // Little-endian code, little-endian payload length, then the payload.
    Bytes out;
    test::PutLE32(out, dwData);
    test::PutLE32(out, static_cast<uint32_t>(payload.size()));
    test::PutText(out, payload);
    return out;
}
// Header alone, so a test can announce a length that differs from the bytes that follow.
Bytes LocalHeader(uint32_t dwData, uint32_t cbData) {
    Bytes out;
    test::PutLE32(out, dwData);
    test::PutLE32(out, cbData);
    return out;
}

struct TLocalCase {
    const char* Name;
    Bytes Stream;
    // The largest payload the reader takes.
    uint32_t Max;
    std::vector<std::string> Expected;
};

std::vector<TLocalCase> LocalCases() {
    // With bound 10, a length of 11 is TooLarge and its 11 bytes are left unused. A length of
    // 0xFFFFFFFF is refused before any payload arrives. A header announcing 5 bytes with only 4
    // after it gives no event, since the reader is still waiting.
    return {
        {"one packet", LocalPacket(0x7F000004, "abc"), VtDefaultMaxPayload, {"P 7F000004 abc"}},
        {"two packets, the second empty", Concat({LocalPacket(0x7F000004, "<BOM>x<EOM>"), LocalPacket(7, "")}),
         VtDefaultMaxPayload, {"P 7F000004 <BOM>x<EOM>", "P 7 "}},
        {"length at the bound", LocalPacket(0x7F000005, "0123456789"), 10, {"P 7F000005 0123456789"}},
        {"length above the bound", Concat({LocalPacket(1, "ok"), LocalHeader(2, 11), Bytes(11, 'x')}), 10,
         {"P 1 ok", "TooLarge 11", "rest=11"}},
        {"length 4 GiB - 1", Concat({LocalHeader(0x7F000004, 0xFFFFFFFFu), Bytes(3, 'x')}), VtDefaultMaxPayload,
         {"TooLarge 4294967295", "rest=3"}},
        {"incomplete packet", Concat({LocalPacket(3, "abc"), LocalHeader(4, 5), test::AsBytes("abcd")}),
         VtDefaultMaxPayload, {"P 3 abc"}},
    };
}

class LocalPacketReaderFeeds : public ::testing::TestWithParam<TFeed> {};

TEST_P(LocalPacketReaderFeeds, ReadsTheTableWhateverTheCuts) {
    for (const TLocalCase& c : LocalCases()) {
        for (const auto& cuts : CutPlans(GetParam(), c.Stream.size())) {
            // A new reader per plan, since a reader that stopped stays stopped.
            TVtLocalPacketReader reader(c.Max);
            const auto events = FeedPieces(
                reader, c.Stream, cuts,
                [&](TVtLocalPacketResult r) -> std::string {
                    // The payload is described right after Parse, while the scratch piece still
                    // holds it.
                    if (r == lprPacket) return "P " + Hex(reader.DwData()) + " " + Text(reader.Payload());
                    if (r == lprTooLarge) return "TooLarge " + std::to_string(reader.CbData());
                    return "";
                },
                [](TVtLocalPacketResult r) { return r == lprTooLarge; });
            EXPECT_EQ(events, c.Expected) << c.Name << " (" << cuts.size() << " cuts)";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Feeds, LocalPacketReaderFeeds, ::testing::Values(fdWhole, fdByteByByte, fdEverySplit));

TEST(LocalPacketReader, PayloadInOnePieceIsAViewOfTheCallersBuffer) {
    const Bytes stream = LocalPacket(0x7F000004, "payload");
    TVtLocalPacketReader reader;
    const uint8_t* p = stream.data();
    ASSERT_EQ(reader.Parse(p, stream.data() + stream.size()), lprPacket);
    // Payload points 8 bytes in, just past the header in the caller's own buffer, so nothing was
    // copied.
    EXPECT_EQ(reader.Payload().data(), stream.data() + 8);
    EXPECT_EQ(reader.Payload().size(), 7u);
}

TEST(LocalPacketReader, ResetStartsOverAfterTooLarge) {
    TVtLocalPacketReader reader(4);
    Bytes big = LocalHeader(1, 5);
    const uint8_t* p = big.data();
    // Bound 4 and a length of 5: refused from the header alone.
    ASSERT_EQ(reader.Parse(p, big.data() + big.size()), lprTooLarge);
    reader.Reset();
    const Bytes ok = LocalPacket(2, "abcd");
    p = ok.data();
    // After Reset, a payload of exactly the bound is read.
    ASSERT_EQ(reader.Parse(p, ok.data() + ok.size()), lprPacket);
    EXPECT_EQ(Text(reader.Payload()), "abcd");
}

// ---------------------------------------------------------------------------
// TCP frames

struct TTcpCase {
    const char* Name;
    Bytes Stream;
    std::vector<std::string> Expected;
};

std::vector<TTcpCase> TcpCases() {
    using test::CodeOnly;
    using test::ControlFrame;
    using test::PacketFrame;
    using test::TcpFrame;
    // Length 0xFFFFFFFF is read as a signed -1 and refused.
    Bytes negative;
    test::PutBE32(negative, static_cast<uint32_t>(vmfUTF8Packet));
    test::PutBE32(negative, 0xFFFFFFFFu);
    // One byte over the default bound: 67108865.
    Bytes tooLong;
    test::PutBE32(tooLong, static_cast<uint32_t>(vmfCompressedPacket));
    test::PutBE32(tooLong, VtDefaultMaxPayload + 1);
    // For records the length comes after an extra zero word, so 0x7FFFFFFF is the length that is
    // refused.
    Bytes tooLongRecord;
    test::PutBE32(tooLongRecord, static_cast<uint32_t>(vmfBinaryRecordA));
    test::PutBE32(tooLongRecord, 0);
    test::PutBE32(tooLongRecord, 0x7FFFFFFF);
    // A length of exactly the bound is taken and waits for its bytes.
    Bytes atBound;
    test::PutBE32(atBound, static_cast<uint32_t>(vmfUTF8Packet));
    test::PutBE32(atBound, VtDefaultMaxPayload);
    // Records and UTF-8 XML skip their extra word, control frames give a command, and the code
    // 0x7F000002 gives "U" alone, with the next frame starting right after it. A result question
    // is code, length and text. An unknown code or a bad length stops the reader with everything
    // after it unused, which is where each rest=N count comes from.
    return {
        {"two packet frames", Concat({PacketFrame("one"), PacketFrame("two")}),
         {"M 7F000004 one", "M 7F000004 two"}},
        {"empty packet frame", test::AsBytes(std::string("\x7F\x00\x00\x04\x00\x00\x00\x00", 8)),
         {"M 7F000004 "}},
        {"compressed frame", TcpFrame(vmfCompressedPacket, "zz"), {"M 7F000005 zz"}},
        {"records and UTF-8 XML skip their extra word",
         Concat({TcpFrame(vmfBinaryRecordA, "ra"), TcpFrame(vmfBinaryRecordB, "rb"),
                 TcpFrame(vmfVer4_UTF8Xml, "<x/>")}),
         {"M 7F000000 ra", "M 7F000001 rb", "M 7F000003 <x/>"}},
        {"control frames", Concat({ControlFrame(93), ControlFrame(1)}), {"C 93", "C 1"}},
        {"UTF-16 XML code, then the next frame right after it",
         Concat({CodeOnly(0x7F000002), PacketFrame("next")}), {"U", "M 7F000004 next"}},
        {"code 1 stops", Concat({PacketFrame("a"), CodeOnly(1), PacketFrame("b")}),
         {"M 7F000004 a", "Unsupported 1", "rest=9"}},
        {"negative code stops", Concat({CodeOnly(0x80000000u), PacketFrame("b")}),
         {"Unsupported 80000000", "rest=9"}},
        {"code just above the formats stops", CodeOnly(0x7F000006), {"Unsupported 7F000006", "rest=0"}},
        {"codes around the control code stop", CodeOnly(0x7F000063), {"Unsupported 7F000063", "rest=0"}},
        {"the code after the result question stops", CodeOnly(0x7F000066), {"Unsupported 7F000066", "rest=0"}},
        {"a result question between packets is code, length, dispatch ID",
         Concat({PacketFrame("a"), TcpFrame(vmfRegistrationResult, "App\xC3\xA9"), PacketFrame("b")}),
         {"M 7F000004 a", "Q App\xC3\xA9", "M 7F000004 b"}},
        {"a result question with a length above 64 MiB stops",
         Concat({CodeOnly(0x7F000065), CodeOnly(VtDefaultMaxPayload + 1)}), {"Invalid 67108865", "rest=0"}},
        {"negative length stops", Concat({negative, Bytes(4, 'x')}), {"Invalid -1", "rest=4"}},
        {"length above 64 MiB stops", tooLong, {"Invalid 67108865", "rest=0"}},
        {"record length above 64 MiB stops", tooLongRecord, {"Invalid 2147483647", "rest=0"}},
        {"length of 64 MiB waits for its bytes", Concat({atBound, Bytes(5, 'x')}), {}},
    };
}

class TcpFrameReaderFeeds : public ::testing::TestWithParam<TFeed> {};

TEST_P(TcpFrameReaderFeeds, ReadsTheTableWhateverTheCuts) {
    for (const TTcpCase& c : TcpCases()) {
        for (const auto& cuts : CutPlans(GetParam(), c.Stream.size())) {
            // A new reader per plan, since a stopped reader uses nothing more.
            TVtTcpFrameReader reader;
            const auto events = FeedPieces(
                reader, c.Stream, cuts,
                [&](TVtTcpFrameResult r) -> std::string {
                    switch (r) {
                        case tfrNeedMore:
                            return "";
                        case tfrMessage:
                            return "M " + Hex(static_cast<uint32_t>(reader.Code())) + " " + Text(reader.Payload());
                        case tfrControl:
                            return "C " + std::to_string(reader.Command());
                        case tfrResultRequest:
                            return "Q " + Text(reader.Payload());
                        case tfrUnicodeXml:
                            return "U";
                        case tfrUnsupported:
                            return "Unsupported " + Hex(static_cast<uint32_t>(reader.Code()));
                        case tfrInvalidLength:
                            // Length is signed, which is why the case with 0xFFFFFFFF shows -1.
                            return "Invalid " + std::to_string(reader.Length());
                    }
                    return "?";
                },
                [](TVtTcpFrameResult r) { return r == tfrUnsupported || r == tfrInvalidLength; });
            EXPECT_EQ(events, c.Expected) << c.Name << " (" << cuts.size() << " cuts)";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Feeds, TcpFrameReaderFeeds, ::testing::Values(fdWhole, fdByteByByte, fdEverySplit));

TEST(TcpFrameReader, WholeFramesAreViewsAndAStraddlingFrameIsCopied) {
    const Bytes stream = Concat({test::PacketFrame("first"), test::PacketFrame("second")});
    TVtTcpFrameReader reader;
    // The first frame whole, the second cut in its payload.
    const size_t cut = stream.size() - 3;
    const uint8_t* p = stream.data();
    ASSERT_EQ(reader.Parse(p, stream.data() + cut), tfrMessage);
    // The whole first frame is a view into the caller's buffer, 8 bytes in.
    EXPECT_EQ(reader.Payload().data(), stream.data() + 8);
    // The start of the second frame is used up and kept; the reader needs the rest.
    ASSERT_EQ(reader.Parse(p, stream.data() + cut), tfrNeedMore);
    Bytes tail(stream.begin() + static_cast<std::ptrdiff_t>(cut), stream.end());
    const uint8_t* q = tail.data();
    ASSERT_EQ(reader.Parse(q, tail.data() + tail.size()), tfrMessage);
    EXPECT_EQ(Text(reader.Payload()), "second");
    // The assembled payload lies outside the tail buffer, so it was copied into the reader.
    EXPECT_FALSE(reader.Payload().data() >= tail.data() && reader.Payload().data() < tail.data() + tail.size());
}

TEST(TcpFrameReader, ASmallerBoundRefusesLongerFrames) {
    TVtTcpFrameReader reader(4);
    const Bytes ok = test::PacketFrame("abcd");
    const uint8_t* p = ok.data();
    ASSERT_EQ(reader.Parse(p, ok.data() + ok.size()), tfrMessage);
    const Bytes tooLong = test::PacketFrame("abcde");
    p = tooLong.data();
    // Five bytes against a bound of 4 is an invalid length, reported as 5.
    ASSERT_EQ(reader.Parse(p, tooLong.data() + tooLong.size()), tfrInvalidLength);
    EXPECT_EQ(reader.Length(), 5);
    reader.Reset();
    p = ok.data();
    // Reset clears the stopped state, so a frame within the bound reads again.
    EXPECT_EQ(reader.Parse(p, ok.data() + ok.size()), tfrMessage);
}

// ---------------------------------------------------------------------------
// UDP datagrams

struct TUdpCase {
    const char* Datagram;
    // The expected payload; a null pointer means the datagram is refused.
    const char* Payload;  // nullptr: dropped
};

TEST(UdpDatagramParser, AcceptsOnlyPacketFramesWithAPositiveLength) {
    // The form is optional leading blanks, "<MSG>", the code as integer text, "&", a positive
    // length, "<DTL>" and the payload, with a trailing line break dropped. The code 2130706436 is
    // 0x7F000004, as the "$7F000004" case shows. Only that code is taken, the length is never
    // checked against the payload, and everything after the first "<DTL>" is payload. A blank
    // before "&", a second "&", a missing "<DTL>", text before "<MSG>" or a lower-case marker are
    // all refused.
    const TUdpCase cases[] = {
        {"<MSG>2130706436&4<DTL>YWJj", "YWJj"},
        {"<MSG>2130706436&4<DTL>YWJj\r\n", "YWJj"},
        {"  \t<MSG>2130706436&4<DTL>YWJj", "YWJj"},
        {"<MSG>2130706436&99<DTL>YWJj", "YWJj"},          // the length is not compared
        {"<MSG>$7F000004&0x4<DTL>YWJj", "YWJj"},          // integer text, hexadecimal
        {"<MSG> 2130706436&+4<DTL>YWJj", "YWJj"},         // leading blank, sign
        {"<MSG>2130706436&4<DTL>YW<DTL>Jj", "YW<DTL>Jj"},  // the first separator counts
        {"<MSG>2130706436&4<DTL>", ""},
        {"<MSG>2130706437&4<DTL>YWJj", nullptr},  // compressed packets are not taken
        {"<MSG>2130706436&0<DTL>YWJj", nullptr},
        {"<MSG>2130706436&-4<DTL>YWJj", nullptr},
        {"<MSG>2130706436<DTL>YWJj", nullptr},  // no "&": code 0
        {"<MSG>2130706436 &4<DTL>YWJj", nullptr},
        {"<MSG>2130706436&4&5<DTL>YWJj", nullptr},
        {"<MSG>2130706436&4YWJj", nullptr},
        {"x<MSG>2130706436&4<DTL>YWJj", nullptr},
        {"<msg>2130706436&4<DTL>YWJj", nullptr},
        {"", nullptr},
        {" \r\n", nullptr},
    };
    for (const TUdpCase& c : cases) {
        const auto got = ParseUdpDatagram(c.Datagram);
        if (c.Payload == nullptr) {
            EXPECT_FALSE(got.has_value()) << c.Datagram;
        } else {
            ASSERT_TRUE(got.has_value()) << c.Datagram;
            EXPECT_EQ(*got, c.Payload) << c.Datagram;
        }
    }
}

// ---------------------------------------------------------------------------
// Writers

// "7F000004 00000003" -> the bytes; blanks are left out.
std::string FromHex(std::string_view hex) {
    std::string out;
    std::string digits;
    for (const char c : hex) {
        if (c == ' ') continue;
        digits.push_back(c);
        if (digits.size() == 2) {
            out.push_back(static_cast<char>(std::stoul(digits, nullptr, 16)));
            digits.clear();
        }
    }
    return out;
}

struct THeaderCase {
    int32_t Code;
    uint32_t Length;
    const char* Hex;
};

TEST(FrameHeaderWriters, LocalHeadersAreCodeAndLengthLittleEndian) {
    // Always 8 bytes: code, then length, each little-endian, with no extra word for any code.
    const THeaderCase cases[] = {
        {vmfUTF8Packet, 3, "04 00 00 7F 03 00 00 00"},
        {vmfBinaryRecordA, 0x01020304, "00 00 00 7F 04 03 02 01"},  // no extra word on the local socket
        {vmfVer4_UTF8Xml, 0, "03 00 00 7F 00 00 00 00"},
        {static_cast<int32_t>(0x80000000u), 0xFFFFFFFFu, "00 00 00 80 FF FF FF FF"},
        {-1, 256, "FF FF FF FF 00 01 00 00"},
    };
    for (const THeaderCase& c : cases) {
        SCOPED_TRACE(Hex(static_cast<uint32_t>(c.Code)) + " " + std::to_string(c.Length));
        std::string out = "ab";  // a header is appended to what is there
        AppendLocalPacketHeader(out, c.Code, c.Length);
        EXPECT_EQ(out, "ab" + FromHex(c.Hex));
    }
}

TEST(FrameHeaderWriters, TcpHeadersAreBigEndianWithAZeroWordForRecordsAndUtf8Xml) {
    // Code, then length, each big-endian. Records and UTF-8 XML get a zero word between them (12
    // bytes); the other codes get 8.
    const THeaderCase cases[] = {
        {vmfBinaryRecordA, 0x0102, "7F000000 00000000 00000102"},
        {vmfBinaryRecordB, 5, "7F000001 00000000 00000005"},
        {vmfVer4_UTF8Xml, 0x7FFFFFFF, "7F000003 00000000 7FFFFFFF"},
        {vmfUTF8Packet, 3, "7F000004 00000003"},
        {vmfCompressedPacket, 0x01020304, "7F000005 01020304"},
        {vmfUTF8Packet, 0xFFFFFFFFu, "7F000004 FFFFFFFF"},
    };
    for (const THeaderCase& c : cases) {
        SCOPED_TRACE(Hex(static_cast<uint32_t>(c.Code)) + " " + std::to_string(c.Length));
        std::string out = "ab";
        AppendTcpFrameHeader(out, c.Code, c.Length);
        EXPECT_EQ(out, "ab" + FromHex(c.Hex));
    }
}

struct TWrittenFrame {
    int32_t Code;
    std::string Payload;
};

// Frames of every code the readers take, with payloads that hold zero bytes,
// look like headers, or are empty, written one after the other.
std::vector<TWrittenFrame> WrittenFrames() {
    // The record payload begins like a local header, the last payload is a whole TCP packet
    // header, and the 70000-byte payload needs more than 16 bits of length.
    return {
        {vmfUTF8Packet, "<BOM>x<EOM>"},
        {vmfBinaryRecordA, std::string("\x00\x00\x00\x7F\x01", 5)},
        {vmfBinaryRecordB, ""},
        {vmfVer4_UTF8Xml, "<x/>"},
        {vmfCompressedPacket, std::string(70000, 'z')},
        {vmfUTF8Packet, std::string("\x7F\x00\x00\x04\x00\x00\x00\x09", 8)},
    };
}

TEST(FrameHeaderWriters, LocalPacketsWrittenAreReadBackWhole) {
    std::string stream;
    for (const auto& f : WrittenFrames()) {
        AppendLocalPacketHeader(stream, f.Code, static_cast<uint32_t>(f.Payload.size()));
        stream += f.Payload;
    }
    TVtLocalPacketReader reader;
    // The default bound takes every payload in the list.
    const auto* p = reinterpret_cast<const uint8_t*>(stream.data());
    const auto* const end = p + stream.size();
    for (const auto& f : WrittenFrames()) {
        ASSERT_EQ(reader.Parse(p, end), lprPacket);
        EXPECT_EQ(reader.DwData(), static_cast<uint32_t>(f.Code));
        EXPECT_EQ(Text(reader.Payload()), f.Payload);
    }
    // Every byte is used, with no header misread inside a payload.
    EXPECT_EQ(p, end);
}

TEST(FrameHeaderWriters, TcpFramesWrittenAreReadBackWhole) {
    std::string stream;
    for (const auto& f : WrittenFrames()) {
        AppendTcpFrameHeader(stream, f.Code, static_cast<uint32_t>(f.Payload.size()));
        stream += f.Payload;
    }
    TVtTcpFrameReader reader;
    const auto* p = reinterpret_cast<const uint8_t*>(stream.data());
    const auto* const end = p + stream.size();
    for (const auto& f : WrittenFrames()) {
        ASSERT_EQ(reader.Parse(p, end), tfrMessage);
        // Code is read back as the same signed value that was written.
        EXPECT_EQ(reader.Code(), f.Code);
        EXPECT_EQ(Text(reader.Payload()), f.Payload);
    }
    EXPECT_EQ(p, end);
}

// ---------------------------------------------------------------------------
// Registration-result answers

using TReplyHeaderBytes = std::array<uint8_t, VtRegistrationReplyHeaderSize>;

TReplyHeaderBytes HeaderOf(const std::string& reply) {
    // Copies the fixed-size header from the front of a reply; the text follows it.
    TReplyHeaderBytes h{};
    std::copy_n(reply.begin(), h.size(), h.begin());
    return h;
}

TEST(RegistrationReply, IsCodeStateLengthTextInEachChannelsByteOrder) {
    std::string le;
    // The code, the state (vrsKept is 2 here) and the text length 6, each little-endian, then the
    // text.
    AppendRegistrationReply(le, false, vrsKept, "Viewer");
    EXPECT_EQ(le, std::string("\x65\x00\x00\x7F\x02\x00\x00\x00\x06\x00\x00\x00", 12) + "Viewer");
    std::string be;
    // The same fields big-endian: vrsRefused is 3 and "e1\ne2" is 5 bytes long.
    AppendRegistrationReply(be, true, vrsRefused, "e1\ne2");
    EXPECT_EQ(be, std::string("\x7F\x00\x00\x65\x00\x00\x00\x03\x00\x00\x00\x05", 12) + "e1\ne2");
}

TEST(RegistrationReply, EveryStateReadsBackInBothByteOrders) {
    for (const bool big : {false, true}) {
        // Every state from 0 up to VtRegistrationStateCount - 1.
        for (int32_t state = 0; state < VtRegistrationStateCount; ++state) {
            std::string reply;
            AppendRegistrationReply(reply, big, state, "File[Path=x]");
            const TVtRegistrationReplyHeader h = ParseRegistrationReplyHeader(HeaderOf(reply), big, "peer");
            EXPECT_EQ(h.State, state);
            // 12 is the length of "File[Path=x]".
            EXPECT_EQ(h.Length, 12u);
            EXPECT_EQ(reply.substr(VtRegistrationReplyHeaderSize), "File[Path=x]");
        }
    }
}

TEST(RegistrationReply, ALongTextIsCutAtACharactersStartWithinTheBound) {
    // Two-byte characters after one ASCII byte: the bound falls inside one.
    std::string text = "a";
    while (text.size() <= VtMaxRegistrationReplyText + 4) text += "\xC3\xA9";
    // The bound is 65536. After the single "a", each two-byte character starts at an odd offset,
    // so the one at offset 65535 would end past the bound and is left out: the text is cut to
    // 65535 bytes.
    std::string reply;
    AppendRegistrationReply(reply, true, vrsRefused, text);
    const TVtRegistrationReplyHeader h = ParseRegistrationReplyHeader(HeaderOf(reply), true, "peer");
    EXPECT_EQ(h.Length, VtMaxRegistrationReplyText - 1);
    ASSERT_EQ(reply.size(), VtRegistrationReplyHeaderSize + h.Length);
    EXPECT_EQ(reply.substr(VtRegistrationReplyHeaderSize), text.substr(0, h.Length));
    // The text still ends on a whole character.
    EXPECT_EQ(reply.substr(reply.size() - 2), "\xC3\xA9");
}

TEST(RegistrationReply, TheReaderRefusesWhatIsNoAnswer) {
    struct Case {
        const char* Name;
        std::array<uint32_t, 3> Words;
        const char* Expected;
    };
    // The first word must be the result code; the state must be one of the known ones; the length
    // must be at most 65536.
    const Case cases[] = {
        // The 4-byte reply of a dispatcher that does not know the question.
        {"plain reply 1", {1, 0, 0}, "does not report registration results (it answered 1)"},
        {"another format code", {0x7F000004u, 1, 0}, "does not report registration results"},
        {"state above the known ones", {0x7F000065u, 5, 0}, "unknown registration state 5"},
        {"negative state", {0x7F000065u, 0xFFFFFFFFu, 0}, "unknown registration state -1"},
        {"length just above the bound", {0x7F000065u, 1, VtMaxRegistrationReplyText + 1}, "announced a registration answer of 65537 bytes"},
        {"huge length", {0x7F000065u, 3, 0xFFFFFFF0u}, "bytes (at most 65536)"},
    };
    for (const bool big : {false, true}) {
        for (const Case& c : cases) {
            std::string bytes;
            // Each word is written in the byte order under test, so both orders are refused alike.
            for (const uint32_t w : c.Words) {
                for (int i = 0; i < 4; ++i)
                    bytes.push_back(static_cast<char>(big ? (w >> (8 * (3 - i))) & 0xFF : (w >> (8 * i)) & 0xFF));
            }
            try {
                ParseRegistrationReplyHeader(HeaderOf(bytes), big, "TCP 127.0.0.1:1");
                ADD_FAILURE() << c.Name << ": accepted";
            } catch (const EVtClientError& e) {
                EXPECT_NE(std::string(e.what()).find(c.Expected), std::string::npos) << c.Name << ": " << e.what();
                // The message names the peer given to the parser.
                EXPECT_NE(std::string(e.what()).find("TCP 127.0.0.1:1"), std::string::npos) << e.what();
            }
        }
    }
    // The bound itself is taken.
    std::string atBound;
    // A text of exactly the bound is kept whole and read back with that length.
    AppendRegistrationReply(atBound, false, vrsRefused, std::string(VtMaxRegistrationReplyText, 'x'));
    EXPECT_EQ(ParseRegistrationReplyHeader(HeaderOf(atBound), false, "p").Length, VtMaxRegistrationReplyText);
}

}  // namespace
}  // namespace vt
