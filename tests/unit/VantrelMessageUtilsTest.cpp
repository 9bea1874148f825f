/*
 * Unit tests for the decoders that turn incoming bytes into messages or text:
 * MessageFromBinaryRecord for a little-endian fixed-layout record followed by two texts,
 * DecompressPacketBytes and DecompressPacketText for zlib packets, and DecodeBase64Packet. Binary
 * records are built with TRecord and LayOut in a buffer of exactly the record's size. The tests
 * then check offsets, NUL and UTF-8 handling and the errors for short or inconsistent lengths.
 * Compressed packets come from TVtTransporter::CompressPacket or from zlib directly, covering
 * settings, corruption, trailing data, the size bound and use from several threads. The Base64
 * tests cover the alphabet, padding and how decoded bytes become characters.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/VtText.h"
#include "codec/VantrelMessageUtils.h"
#include "core/VantrelMessage.h"
#include "transporters/VtTransporters.h"

namespace vt {
namespace {

using namespace std::string_literals;
using ::testing::HasSubstr;

using TBytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------
// Binary message record

// The fields of a record as a sender lays them out. Character arrays and texts
// are raw bytes; an array value longer than its array is cut, a shorter one is
// padded with NUL bytes. The declared text lengths default to the sizes of the
// texts but can be set to anything.
struct TRecord {
    // Defaults to 1, a type code that leaves MsgContent at 7, so tests that do not set it see no
    // effect on the content field.
    int32_t MsgType = 1;
    // Time at offset 4 and Date at offset 8 become the time stamp's time and date parts, in that
    // order.
    int32_t Time = 0;
    int32_t Date = 0;
    uint32_t Unused = 0xA5A5A5A5;  // offset 12: never read
    // Stored at offset 24, after the two declared text lengths at 16 and 20.
    uint32_t ProcessID = 0;
    // Fixed arrays: ThreadName has 26 bytes at 28, DispatchID 42 at 54, ComputerName 16 at 96,
    // AppName 41 at 112, Category 41 at 153 and TypeName 41 at 202.
    std::string ThreadName, DispatchID, ComputerName, AppName, Category, TypeName;
    // The two colours sit at 194 and 198, between the Category and TypeName arrays.
    int32_t CategoryColor = 0;
    int32_t CategoryFontColor = 0;
    // Raw bytes placed from offset 243, MsgText first and Details straight after it, with no
    // terminator.
    std::string MsgText, Details;
    // When set, these lengths are written in place of the true sizes, so a record can declare more
    // or less than its bytes hold.
    std::optional<int32_t> MsgTextLength, DetailsLength;
    // Counted in the buffer size but in neither declared length.
    std::string Tail;  // bytes after the details text
};

// Writes the low byte first, so the record is little-endian whatever the host's byte order.
void PutU32(TBytes& b, size_t offset, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[offset + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Copies at most size bytes and leaves the rest of the array as the zeros the buffer started with,
// which gives short values their NUL padding.
void PutArray(TBytes& b, size_t offset, size_t size, const std::string& v) {
    std::memcpy(b.data() + offset, v.data(), std::min(size, v.size()));
}

// Exactly the bytes of the record, in a buffer of exactly that size, so that
// AddressSanitizer sees any read beyond it.
TBytes LayOut(const TRecord& r) {
    // 243 is the fixed part, since TypeName, the last array, ends at 202 + 41. The texts and the
    // tail follow with no gap.
    TBytes b(243 + r.MsgText.size() + r.Details.size() + r.Tail.size(), 0);
    PutU32(b, 0, static_cast<uint32_t>(r.MsgType));
    PutU32(b, 4, static_cast<uint32_t>(r.Time));
    PutU32(b, 8, static_cast<uint32_t>(r.Date));
    PutU32(b, 12, r.Unused);
    // value_or falls back to the real size, so only a case that sets the optional declares a
    // different length.
    PutU32(b, 16, static_cast<uint32_t>(r.MsgTextLength.value_or(static_cast<int32_t>(r.MsgText.size()))));
    PutU32(b, 20, static_cast<uint32_t>(r.DetailsLength.value_or(static_cast<int32_t>(r.Details.size()))));
    PutU32(b, 24, r.ProcessID);
    PutArray(b, 28, 26, r.ThreadName);
    PutArray(b, 54, 42, r.DispatchID);
    PutArray(b, 96, 16, r.ComputerName);
    PutArray(b, 112, 41, r.AppName);
    PutArray(b, 153, 41, r.Category);
    PutU32(b, 194, static_cast<uint32_t>(r.CategoryColor));
    PutU32(b, 198, static_cast<uint32_t>(r.CategoryFontColor));
    PutArray(b, 202, 41, r.TypeName);
    PutArray(b, 243, r.MsgText.size(), r.MsgText);
    PutArray(b, 243 + r.MsgText.size(), r.Details.size(), r.Details);
    PutArray(b, 243 + r.MsgText.size() + r.Details.size(), r.Tail.size(), r.Tail);
    return b;
}

// Decodes into a fresh message so every field not carried by the record shows its default. Any
// decoding error passes to the caller.
TVantrelMessage Read(const TBytes& b) {
    TVantrelMessage m;
    MessageFromBinaryRecord(m, b.data(), b.size());
    return m;
}

TEST(BinaryRecord, ReadsEveryFieldFromItsOffset) {
    TRecord r;
    r.MsgType = 3;
    r.Time = 45296789;
    r.Date = 739000;
    r.ProcessID = 48213;
    r.ThreadName = "Worker-07";
    r.DispatchID = "OrderSvc";
    r.ComputerName = "SRV01";
    r.AppName = "OrderSvc.exe";
    r.Category = "Shipping";
    r.TypeName = "Warning";
    r.CategoryColor = 0x00332211;
    r.CategoryFontColor = 0x00665544;
    r.MsgText = "Order 4711 shipped";
    // The CR LF inside Details shows that line breaks in the texts are kept as they are.
    r.Details = "3 items\r\nto Bern";

    const TVantrelMessage m = Read(LayOut(r));
    EXPECT_EQ(m.MsgType(), 3);
    EXPECT_EQ(m.MsgContent(), 7);  // not carried: stays the default
    EXPECT_EQ(m.TimeStamp(), (TTimeStamp{45296789, 739000}));
    EXPECT_EQ(m.ProcessID(), 48213u);
    EXPECT_EQ(m.ThreadName(), "Worker-07");
    EXPECT_EQ(m.DispatchID(), "OrderSvc");
    EXPECT_EQ(m.ComputerName(), "SRV01");
    EXPECT_EQ(m.AppName(), "OrderSvc.exe");
    EXPECT_EQ(m.Category(), "Shipping");
    EXPECT_EQ(m.TypeName(), "Warning");
    EXPECT_EQ(m.CategoryColor(), 0x00332211);
    EXPECT_EQ(m.CategoryFontColor(), 0x00665544);
    EXPECT_EQ(m.MsgText(), "Order 4711 shipped");
    EXPECT_EQ(m.Details(), "3 items\r\nto Bern");
}

// Every array filled to its last byte with a letter of its own: a wrong
// offset or size shows up as a neighbour's letter or a wrong length.
TEST(BinaryRecord, FullCharacterArraysAreTakenWholeAndNothingMore) {
    struct Case {
        const char* Field;
        size_t Offset, Size;
        char Letter;
        std::function<std::string(const TVantrelMessage&)> Get;
    };
    const Case cases[] = {
        {"ThreadName", 28, 26, 't', [](const TVantrelMessage& m) { return m.ThreadName(); }},
        {"DispatchID", 54, 42, 'd', [](const TVantrelMessage& m) { return m.DispatchID(); }},
        {"ComputerName", 96, 16, 'c', [](const TVantrelMessage& m) { return m.ComputerName(); }},
        {"AppName", 112, 41, 'a', [](const TVantrelMessage& m) { return m.AppName(); }},
        {"Category", 153, 41, 'g', [](const TVantrelMessage& m) { return m.Category(); }},
        {"TypeName", 202, 41, 'n', [](const TVantrelMessage& m) { return m.TypeName(); }},
    };
    // A default record is overwritten with the letters after it is laid out. No array then holds a
    // NUL, and the decoder must stop at each array's size.
    TBytes b = LayOut(TRecord{});
    for (const Case& c : cases) std::memset(b.data() + c.Offset, c.Letter, c.Size);
    const TVantrelMessage m = Read(b);
    // Each field must hold exactly its array's size in its own letter. A byte from a neighbour, or
    // a missing byte, fails the comparison.
    for (const Case& c : cases) EXPECT_EQ(c.Get(m), std::string(c.Size, c.Letter)) << c.Field;
    // The colours lie between Category and TypeName and were not overwritten.
    EXPECT_EQ(m.CategoryColor(), 0);
    EXPECT_EQ(m.CategoryFontColor(), 0);
}

// An array's value ends at its first NUL even when later bytes are not NUL, and a leading NUL
// gives an empty value.
TEST(BinaryRecord, CharacterArraysEndAtTheirFirstNul) {
    TRecord r;
    r.ThreadName = "ab\0cdef"s;  // the NUL at offset 30
    r.DispatchID = "\0hidden"s;
    r.AppName = "App\0\0x"s;
    const TBytes b = LayOut(r);
    // Checks the offset arithmetic: ThreadName starts at 28, so the NUL, its third byte, is at 30.
    ASSERT_EQ(b[30], 0);
    const TVantrelMessage m = Read(b);
    EXPECT_EQ(m.ThreadName(), "ab");
    EXPECT_EQ(m.DispatchID(), "");
    EXPECT_EQ(m.AppName(), "App");
}

// Each case's bytes go into all six arrays and both texts at once. All eight fields must show the
// same repair, so arrays and texts are cleaned alike.
TEST(BinaryRecord, InvalidUtf8InArraysAndTextsBecomesReplacementCharacters) {
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        std::string Bytes, Expected;
    };
    const Case cases[] = {
        {"ok", "ok"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},        // valid: unchanged
        {"\xFF" "ab", fffd + "ab"},            // a byte that never starts a character
        {"a\xC3", "a" + fffd},                 // a character cut short at the end
        {"\xED\xA0\x80", fffd + fffd + fffd},  // an encoded surrogate
        {"\xC0\xAF", fffd + fffd},             // an overlong form
    };
    for (const Case& c : cases) {
        TRecord r;
        r.ThreadName = r.DispatchID = r.ComputerName = r.AppName = r.Category = r.TypeName = c.Bytes;
        r.MsgText = r.Details = c.Bytes;
        const TVantrelMessage m = Read(LayOut(r));
        for (const std::string* s : {&m.ThreadName(), &m.DispatchID(), &m.ComputerName(), &m.AppName(),
                                     &m.Category(), &m.TypeName(), &m.MsgText(), &m.Details()})
            EXPECT_EQ(*s, c.Expected) << "input " << testing::PrintToString(c.Bytes);
    }
}

// The array holds 25 'x' and only the first byte of the two-byte character, because the second
// falls outside the 26-byte array. The lone lead byte is then replaced.
TEST(BinaryRecord, ACharacterCutByTheEndOfItsArrayBecomesAReplacementCharacter) {
    TRecord r;
    r.ThreadName = std::string(25, 'x') + "\xC3\xA9";  // "é" straddles the array's end
    EXPECT_EQ(Read(LayOut(r)).ThreadName(), std::string(25, 'x') + "\xEF\xBF\xBD");
}

// The texts are located by the declared lengths, not by NULs. A NUL ends MsgText's value, but
// Details still starts MsgTextLength bytes after offset 243.
TEST(BinaryRecord, TextsStopAtANulButDetailsStartAfterTheDeclaredLength) {
    struct Case {
        std::string MsgText, Details, Tail;
        std::string ExpectedText, ExpectedDetails;
    };
    const Case cases[] = {
        {"ab\0cd"s, "details", "", "ab", "details"},  // Details at offset 248
        {"", "", "", "", ""},
        {"", "only details", "", "", "only details"},
        {"text", "de\0tails"s, "", "text", "de"},
        {"\0abc"s, "\0"s, "", "", ""},
        // Bytes after the declared texts belong to no field.
        {"text", "details", "trailing", "text", "details"},
    };
    for (const Case& c : cases) {
        TRecord r;
        r.MsgText = c.MsgText;
        r.Details = c.Details;
        r.Tail = c.Tail;
        const TBytes b = LayOut(r);
        const TVantrelMessage m = Read(b);
        EXPECT_EQ(m.MsgText(), c.ExpectedText) << testing::PrintToString(c.MsgText);
        EXPECT_EQ(m.Details(), c.ExpectedDetails) << testing::PrintToString(c.Details);
    }
    // With MsgText "ab\0cd" declared as 5 bytes, Details starts at 243 + 5 = 248 and the buffer is
    // 251 bytes. Reading Details from just after "ab" would give a different value.
    TRecord r;
    r.MsgText = "ab\0cd"s;
    r.Details = "xyz";
    const TBytes b = LayOut(r);
    ASSERT_EQ(b.size(), 251u);
    ASSERT_EQ(std::string(b.begin() + 248, b.end()), "xyz");
    EXPECT_EQ(Read(b).Details(), "xyz");
}

// The record's type passes through SetMsgType, so it is sorted into type and content codes as in
// text messages. MsgContent therefore changes only for content codes.
TEST(BinaryRecord, MsgTypeGoesThroughItsSetter) {
    struct Case {
        int32_t Value, Type, Content;
    };
    const Case cases[] = {
        {1, 1, 7},
        {91, 91, 7},
        {92, 92, 7},
        {5, 0, 5},    // a content code lands in MsgContent
        {38, 0, 38},  // so does this one
        {15, 0, 7},   // neither: type 0, content unchanged
        {-1, 0, 7},
        {INT32_MAX, 0, 7},
    };
    for (const Case& c : cases) {
        TRecord r;
        r.MsgType = c.Value;
        const TVantrelMessage m = Read(LayOut(r));
        EXPECT_EQ(m.MsgType(), c.Type) << c.Value;
        EXPECT_EQ(m.MsgContent(), c.Content) << c.Value;
    }
}

// Colours, time, date and ProcessID are copied bit for bit. High bytes are not masked and signs
// are not changed.
TEST(BinaryRecord, NumbersAreCopiedUnchanged) {
    struct Case {
        int32_t Color, FontColor, Time, Date;
        uint32_t ProcessID;
    };
    const Case cases[] = {
        {0x00FFFFFF, 0, 0, 0, 0},
        {0x000000FF, 0x00FF0000, 86399999, 1, 1},
        // Top bytes and negative values are not cleaned up.
        {0x12345678, -1, -5, INT32_MIN, 0xFFFFFFFFu},
        {INT32_MIN, INT32_MAX, INT32_MAX, -1, 0x80000000u},
        // "No colour" by the low 24 bits but not the default value: kept as it came.
        {-1, 0x7F000000, 0, 0, 0},
    };
    for (const Case& c : cases) {
        TRecord r;
        r.CategoryColor = c.Color;
        r.CategoryFontColor = c.FontColor;
        r.Time = c.Time;
        r.Date = c.Date;
        r.ProcessID = c.ProcessID;
        const TVantrelMessage m = Read(LayOut(r));
        EXPECT_EQ(m.CategoryColor(), c.Color);
        EXPECT_EQ(m.CategoryFontColor(), c.FontColor);
        EXPECT_EQ(m.TimeStamp(), (TTimeStamp{c.Time, c.Date}));
        EXPECT_EQ(m.ProcessID(), c.ProcessID);
    }
}

// Two records differing only in the word at offset 12 must decode to equal messages.
TEST(BinaryRecord, TheUnusedWordAtOffset12ChangesNothing) {
    TRecord r;
    r.MsgText = "x";
    r.Unused = 0;
    const TVantrelMessage a = Read(LayOut(r));
    r.Unused = 0xFFFFFFFF;
    EXPECT_EQ(Read(LayOut(r)), a);
}

// Decoding into a message that already holds values gives the same result as decoding into a fresh
// one. MsgContent returns to 7, and the old MsgText is replaced by the record's empty text.
TEST(BinaryRecord, AReusedMessageGetsTheDefaultsOfTheFieldsTheRecordLacks) {
    TVantrelMessage m;
    m.SetMsgContent(1000);
    m.SetMsgText("old text");
    TRecord r;
    r.MsgType = 1;
    const TBytes b = LayOut(r);
    MessageFromBinaryRecord(m, b.data(), b.size());
    EXPECT_EQ(m, Read(b));
    EXPECT_EQ(m.MsgContent(), 7);
}

// A record shorter than its fixed part and declared texts, or with a negative
// length, is refused before anything is read from the texts; the message is
// left as it was.
TEST(BinaryRecord, ShortRecordsAndNegativeLengthsAreDecodingErrors) {
    // Lays out 5-byte texts with chosen declared lengths, then cuts the buffer to at most keep
    // bytes. The declared and real sizes can then disagree in either direction.
    const auto record = [](int32_t textLen, int32_t detailsLen, size_t keep) {
        TRecord r;
        r.MsgText = "hello";
        r.Details = "world";
        r.MsgTextLength = textLen;
        r.DetailsLength = detailsLen;
        TBytes b = LayOut(r);
        b.resize(std::min(keep, b.size()));
        return b;
    };
    struct Case {
        const char* What;
        TBytes Bytes;
        const char* Error;
    };
    // The needed size is 243 plus both declared lengths, for example 243 + 5 + 5 = 253 or 243 + 11
    // + 0 = 254. Two INT32_MAX lengths give 4294967537, a value that needs a wider type to report.
    const Case cases[] = {
        {"empty", {}, "Binary message record too short: 0 bytes, 243 expected"},
        {"one byte", {0x01}, "Binary message record too short: 1 bytes, 243 expected"},
        {"fixed part less one", record(0, 0, 242), "Binary message record too short: 242 bytes, 243 expected"},
        {"texts missing", record(5, 5, 243), "Binary message record too short: 243 bytes, 253 expected"},
        {"details one short", record(5, 5, 252), "Binary message record too short: 252 bytes, 253 expected"},
        {"text longer than the payload", record(11, 0, 253), "Binary message record too short: 253 bytes, 254 expected"},
        {"details longer than the payload", record(5, 6, 253), "Binary message record too short: 253 bytes, 254 expected"},
        // The sum would wrap around in 32 bits.
        {"huge lengths", record(INT32_MAX, INT32_MAX, 253),
         "Binary message record too short: 253 bytes, 4294967537 expected"},
        {"negative text length", record(-1, 5, 253),
         "Binary message record has a negative text length (MsgTextLength -1, DetailsLength 5)"},
        {"negative details length", record(5, INT32_MIN, 253),
         "Binary message record has a negative text length (MsgTextLength 5, DetailsLength -2147483648)"},
    };
    for (const Case& c : cases) {
        TVantrelMessage m;
        // "kept" must survive every refusal. The length checks therefore throw before the message
        // is reset or any field is written.
        m.SetMsgText("kept");
        try {
            MessageFromBinaryRecord(m, c.Bytes.data(), c.Bytes.size());
            ADD_FAILURE() << c.What << ": no error";
        } catch (const EVtDecodeError& e) {
            EXPECT_STREQ(e.what(), c.Error) << c.What;
        }
        EXPECT_EQ(m.MsgText(), "kept") << c.What;
    }
    // Exactly long enough is fine.
    const TBytes exact = record(5, 5, 253);
    EXPECT_EQ(Read(exact).Details(), "world");
}

// ---------------------------------------------------------------------------
// Compressed packet

std::string Inflate(const std::string& z) {
    // The byte form returns the inflated bytes as they are, with no UTF-8 repair.
    return DecompressPacketBytes(reinterpret_cast<const uint8_t*>(z.data()), z.size());
}

// The text form repairs invalid UTF-8 in the inflated result, as TextIsSanitizedButBytesAreNot
// shows.
std::string InflateText(const std::string& z) {
    return DecompressPacketText(reinterpret_cast<const uint8_t*>(z.data()), z.size());
}

// One zlib stream of `total` zero bytes, compressed at the best level piece
// by piece (about 1 KiB of output for every MiB), without ever holding the
// inflated bytes.
std::string CompressZeros(size_t total, int windowBits = 15) {
    z_stream zs{};
    EXPECT_EQ(deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, windowBits, 9, Z_DEFAULT_STRATEGY), Z_OK);
    // One MiB of zeros is fed repeatedly, so memory stays bounded however large total is.
    std::vector<Bytef> zeros(1 << 20, 0);
    std::string out;
    std::vector<Bytef> buf(1 << 16);
    size_t left = total;
    int flush = Z_NO_FLUSH;
    do {
        const size_t piece = std::min(left, zeros.size());
        zs.next_in = zeros.data();
        zs.avail_in = static_cast<uInt>(piece);
        left -= piece;
        // Only the last piece is sent with Z_FINISH so that deflate ends the stream. A total of 0
        // gives one empty piece that still finishes it.
        flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        // deflate is called again while it fills buf completely. A call that leaves room means all
        // output for this piece has been taken.
        do {
            zs.next_out = buf.data();
            zs.avail_out = static_cast<uInt>(buf.size());
            deflate(&zs, flush);
            out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - zs.avail_out);
        } while (zs.avail_out == 0);
    } while (flush != Z_FINISH);
    deflateEnd(&zs);
    return out;
}

// A stream written with the given window size, level and optional preset
// dictionary.
std::string CompressWith(const std::string& in, int windowBits, int level, const std::string& dictionary = {}) {
    z_stream zs{};
    EXPECT_EQ(deflateInit2(&zs, level, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // A preset dictionary is announced in the zlib header, and the decoder is expected to refuse
    // such a stream.
    if (!dictionary.empty())
        deflateSetDictionary(&zs, reinterpret_cast<const Bytef*>(dictionary.data()),
                             static_cast<uInt>(dictionary.size()));
    // deflateBound is large enough for a single Z_FINISH call to finish the stream, so total_out
    // is the exact compressed size.
    std::string out(deflateBound(&zs, static_cast<uLong>(in.size())), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// MsgText includes a multi-byte character, so round trips carry non-ASCII bytes as well as plain
// text.
std::string TypicalPacket() {
    TVantrelMessage m;
    m.SetMsgType(1);
    m.SetDispatchID("OrderSvc");
    m.SetMsgText("Order 4711 shipped, 3 items \xE2\x82\xAC 12.50");
    m.SetTimeStamp({45296789, 739000});
    m.SetProcessID(48213);
    m.SetThreadName("Worker-07");
    m.SetAppName("OrderSvc.exe");
    m.SetComputerName("SRV01");
    return m.AsTransportPacket();
}

TEST(CompressedPacket, InflatesWhatTheDispatcherCompresses) {
    std::string pseudoRandom;
    uint32_t x = 12345;
    // A linear congruential generator with a fixed seed gives the same 300000 bytes on every run.
    // The top byte of each step is used because the low bits of such a generator repeat quickly.
    for (int i = 0; i < 300000; ++i) {
        x = x * 1103515245u + 12345u;
        pseudoRandom.push_back(static_cast<char>(x >> 24));
    }
    const std::string cases[] = {
        "",
        "a",
        TypicalPacket(),
        std::string(100000, 'x'),
        pseudoRandom,  // incompressible: stored blocks, several output doublings
        "nul\0inside"s,
    };
    for (const std::string& in : cases) {
        const std::string z = TVtTransporter::CompressPacket(in);
        // Each input, from empty to incompressible, must come back byte for byte, including the
        // embedded NUL.
        EXPECT_EQ(Inflate(z), in) << in.size() << " bytes";
    }
}

TEST(CompressedPacket, AnEmptyPayloadGivesAnEmptyPacket) {
    // A null pointer with length zero is accepted by both forms and gives an empty result.
    EXPECT_EQ(DecompressPacketBytes(nullptr, 0), "");
    EXPECT_EQ(DecompressPacketText(nullptr, 0), "");
}

TEST(CompressedPacket, AcceptsEveryWindowSizeAndLevel) {
    const std::string in = TypicalPacket() + TypicalPacket() + std::string(5000, 'z');
    // Window sizes 9 to 15 and levels from 0 (stored) to 9 must all inflate, so the decoder must
    // not depend on the sender's settings.
    for (int windowBits = 9; windowBits <= 15; ++windowBits)
        for (int level : {0, 1, 6, 9}) EXPECT_EQ(Inflate(CompressWith(in, windowBits, level)), in) << windowBits << "/" << level;
}

// The same compressed bytes come back unchanged from the byte form. The text form replaces the
// stray 0xFF and the trailing lone 0xC3 each with one replacement sequence, and a valid packet
// passes it unchanged.
TEST(CompressedPacket, TextIsSanitizedButBytesAreNot) {
    const std::string bad = "a\xFF" "b\xC3";
    const std::string z = TVtTransporter::CompressPacket(bad);
    EXPECT_EQ(Inflate(z), bad);
    EXPECT_EQ(InflateText(z), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
    const std::string good = TypicalPacket();
    EXPECT_EQ(InflateText(TVtTransporter::CompressPacket(good)), good);
}

TEST(CompressedPacket, CorruptTruncatedAndTrailingDataAreDecodingErrors) {
    const std::string z = TVtTransporter::CompressPacket(TypicalPacket());
    ASSERT_GT(z.size(), 10u);
    std::string badHeader = z;
    // Flipping a bit in the second header byte breaks the zlib header check, which covers the
    // first two bytes.
    badHeader[1] = static_cast<char>(badHeader[1] ^ 0x01);
    std::string badChecksum = z;
    // The last four bytes of a zlib stream are its Adler-32 checksum, so changing the last byte
    // gives a data check error.
    badChecksum.back() = static_cast<char>(badChecksum.back() ^ 0x55);
    std::string badBlockType = z;
    badBlockType[2] = static_cast<char>(0x07);  // final block of the reserved type 3
    // The same deflate data without the zlib header, and as gzip.
    const std::string raw = CompressWith(TypicalPacket(), -15, 6);
    const std::string gzip = CompressWith(TypicalPacket(), 31, 6);

    struct Case {
        const char* What;
        std::string Bytes;
        std::string Error;
    };
    // HasSubstr lets the message carry more detail. The parenthesised part is the reason zlib
    // reports for the failure.
    const Case cases[] = {
        {"bad header check", badHeader, "Compressed packet is corrupt (incorrect header check)"},
        {"bad checksum", badChecksum, "Compressed packet is corrupt (incorrect data check)"},
        {"reserved block type", badBlockType, "Compressed packet is corrupt (invalid block type)"},
        {"raw deflate", raw, "Compressed packet is corrupt"},
        {"gzip", gzip, "Compressed packet is corrupt (incorrect header check)"},
        {"plain text", TypicalPacket(), "Compressed packet is corrupt"},
        {"preset dictionary", CompressWith("abcabc", 15, 6, "abc"),
         "Compressed packet is corrupt (preset dictionary required)"},
        {"header only", z.substr(0, 2), "Compressed packet ends before its zlib stream ends"},
        {"first byte only", z.substr(0, 1), "Compressed packet ends before its zlib stream ends"},
        {"half", z.substr(0, z.size() / 2), "Compressed packet ends before its zlib stream ends"},
        {"checksum cut", z.substr(0, z.size() - 1), "Compressed packet ends before its zlib stream ends"},
        {"one trailing byte", z + "x", "Compressed packet has 1 bytes after the end of its zlib stream"},
        {"two streams", z + z,
         "Compressed packet has " + std::to_string(z.size()) + " bytes after the end of its zlib stream"},
    };
    for (const Case& c : cases) {
        try {
            Inflate(c.Bytes);
            ADD_FAILURE() << c.What << ": no error";
        } catch (const EVtDecodeError& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.Error)) << c.What;
        }
    }
}

// The inflate state is kept between packets: whatever a refused packet left
// unread must not leak into the next one.
TEST(CompressedPacket, ARefusedPacketLeavesNothingBehindForTheNext) {
    // After every refused input, the same thread must inflate a good packet and an empty one
    // correctly. Unread input or a half-finished stream left in the kept state would spoil those
    // results.
    const std::string packet = TypicalPacket();
    const std::string z = TVtTransporter::CompressPacket(packet);
    std::string badHeader = z;
    badHeader[1] = static_cast<char>(badHeader[1] ^ 0x01);
    // The refused inputs fail in different places: at the header, after the end with trailing
    // bytes, before the end, and with a second stream following the first.
    const std::string refused[] = {badHeader, z + "trailing", z.substr(0, z.size() / 2), z + z};
    for (const std::string& bad : refused) {
        EXPECT_THROW(Inflate(bad), EVtDecodeError);
        EXPECT_EQ(Inflate(z), packet);
        EXPECT_EQ(Inflate(""), "");
    }
}

// Each thread inflates with a state of its own; a failed packet on one
// thread disturbs neither the next packet there nor the other threads.
TEST(CompressedPacket, ConcurrentInflatingOnSeveralThreads) {
    // Each thread gets a packet of a different length with its own filler letter, so output taken
    // from another thread's state could not match.
    std::vector<std::string> packets, compressed;
    for (int t = 0; t < 4; ++t) {
        packets.push_back(TypicalPacket() + std::string(static_cast<size_t>(1000 * t), static_cast<char>('a' + t)));
        compressed.push_back(TVtTransporter::CompressPacket(packets.back()));
    }
    // Each thread writes only its own element, and the main thread reads the counts only after
    // join.
    std::vector<int> wrong(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            const std::string& z = compressed[static_cast<size_t>(t)];
            for (int i = 0; i < 200; ++i) {
                // Every third round feeds half a stream, which must throw without affecting the
                // next full packet on the same thread.
                if (i % 3 == 0) {
                    EXPECT_THROW(Inflate(z.substr(0, z.size() / 2)), EVtDecodeError);
                    continue;
                }
                // Mismatches are counted instead of compared with EXPECT_EQ inside the thread, and
                // all counts are checked together after the threads finish.
                if (Inflate(z) != packets[static_cast<size_t>(t)]) ++wrong[static_cast<size_t>(t)];
            }
        });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

// A zlib stream of about 64 KiB whose inflated size is just above the bound:
// refused, with the output never growing past the bound. Exactly the bound is
// still accepted.
TEST(CompressedPacket, AZipBombIsRefusedAtTheBound) {
    const std::string bomb = CompressZeros(VtMaxInflatedSize + 1);
    // The stream stays under 100 KiB, so it is the inflated size bound, not the input size, that
    // stops it.
    EXPECT_LT(bomb.size(), 100u * 1024);
    try {
        Inflate(bomb);
        ADD_FAILURE() << "no error";
    } catch (const EVtDecodeError& e) {
        EXPECT_STREQ(e.what(), "Compressed packet inflates to more than 67108864 bytes");
    }
    // A stream of exactly the bound inflates fully, so only output beyond the bound is refused.
    const std::string atBound = CompressZeros(VtMaxInflatedSize);
    EXPECT_EQ(Inflate(atBound).size(), VtMaxInflatedSize);
}

// ---------------------------------------------------------------------------
// Base64 packet

TEST(Base64Packet, DecodesEachByteAsTheCharacterOfTheSameCode) {
    // Each decoded byte becomes the UTF-8 form of the character with the same code. Bytes 0x80 to
    // 0xFF therefore become two bytes, and 0x00 stays a single NUL.
    struct Case {
        std::string Text, Expected;
    };
    const Case cases[] = {
        {"", ""},
        {"YQ==", "a"},
        {"YWI=", "ab"},
        {"YWJj", "abc"},
        {"Zm9vYmFy", "foobar"},                     // RFC 4648 test vector
        {"6Q==", "\xC3\xA9"},                       // byte 0xE9: "é" as two UTF-8 bytes
        {"AP8=", "\0\xC3\xBF"s},                    // 0x00 and 0xFF
        {"gJ+g", "\xC2\x80\xC2\x9F\xC2\xA0"},       // 0x80 0x9F 0xA0: C1 controls and NBSP
        {"+/+/", "\xC3\xBB\xC3\xBF\xC2\xBF"},       // the last two alphabet characters
        {"YR==", "a"},                              // padding bits that are not zero are ignored
        // Longer texts: plain groups, then one that is not ASCII, wherever it stands.
        {"YWJjZGVmZ2g=", "abcdefgh"},
        {"YWJjZGVmZw==", "abcdefg"},
        {"YWJjZGVm6WFi", "abcdef\xC3\xA9" "ab"},
        {"YWJjZGVmZ2hp6Q==", "abcdefghi\xC3\xA9"},
        {"6WJjZGVmZ2hp", "\xC3\xA9" "bcdefghi"},
        {"YWJj6WFiYWJjYWJjYWJj", "abc\xC3\xA9" "ababcabcabc"},  // in the second group of a two-group step
    };
    // Each text is decoded alone and must give exactly the expected bytes.
    for (const Case& c : cases) EXPECT_EQ(DecodeBase64Packet(c.Text), c.Expected) << c.Text;
}

TEST(Base64Packet, RoundTripsEveryLatin1CharacterAndTurnsOthersIntoQuestionMarks) {
    std::string latin1;
    // AppendUtf8 writes each of the code points 0 to 255 as UTF-8, including NUL and the controls,
    // so the whole range must round-trip.
    for (char32_t cp = 0; cp <= 0xFF; ++cp) AppendUtf8(latin1, cp);
    EXPECT_EQ(DecodeBase64Packet(TVtTransporter::EncodeBase64(latin1)), latin1);
    // Characters above U+00FF come back as "?". The one character outside the BMP in the next line
    // comes back as two of them.
    EXPECT_EQ(DecodeBase64Packet(TVtTransporter::EncodeBase64("price: 5 \xE2\x82\xAC")), "price: 5 ?");
    EXPECT_EQ(DecodeBase64Packet(TVtTransporter::EncodeBase64("\xF0\x9F\x98\x80")), "??");  // outside the BMP
}

// A whole packet survives the Base64 trip except for characters above U+00FF. "é" is kept, the
// euro sign becomes "?", and the other fields are untouched.
TEST(Base64Packet, APacketWithTheEuroSignArrivesWithAQuestionMark) {
    TVantrelMessage sent;
    sent.SetMsgType(1);
    sent.SetDispatchID("Shop");
    sent.SetMsgText("Total 12 \xE2\x82\xAC, caf\xC3\xA9");
    TVantrelMessage received;
    received.SetAsTransportPacket(DecodeBase64Packet(TVtTransporter::EncodeBase64(sent.AsTransportPacket())));
    EXPECT_EQ(received.MsgText(), "Total 12 ?, caf\xC3\xA9");
    EXPECT_EQ(received.DispatchID(), "Shop");
    EXPECT_EQ(received.MsgType(), 1);
}

// The length must be a multiple of 4 before any character is looked at, so "YW Jj" fails on length
// while "YW J" fails on the space. Each character must be in the standard alphabet, and "=" may
// stand only as padding at the end of the last group. Offsets count from the start of the text.
TEST(Base64Packet, MalformedTextIsADecodingError) {
    struct Case {
        std::string Text;
        const char* Error;
    };
    const Case cases[] = {
        {"Y", "Invalid Base64 packet: length 1 is not a multiple of 4"},
        {"YWJ", "Invalid Base64 packet: length 3 is not a multiple of 4"},
        {"YWJjY", "Invalid Base64 packet: length 5 is not a multiple of 4"},
        {"YQ=", "Invalid Base64 packet: length 3 is not a multiple of 4"},  // padding cut short
        {"YWJj\r\n", "Invalid Base64 packet: length 6 is not a multiple of 4"},
        {"YWJjYQ\r\n", "Invalid Base64 packet: character 0x0D at offset 6 is not in the Base64 alphabet"},
        {"YW Jj", "Invalid Base64 packet: length 5 is not a multiple of 4"},
        {"YW J", "Invalid Base64 packet: character 0x20 at offset 2 is not in the Base64 alphabet"},
        {"YWJ-", "Invalid Base64 packet: character 0x2D at offset 3 is not in the Base64 alphabet"},  // URL alphabet
        {"YWJ_", "Invalid Base64 packet: character 0x5F at offset 3 is not in the Base64 alphabet"},
        {"\xC3\xA9YQ", "Invalid Base64 packet: character 0xC3 at offset 0 is not in the Base64 alphabet"},
        {"YW\0j"s, "Invalid Base64 packet: character 0x00 at offset 2 is not in the Base64 alphabet"},
        {"====", "Invalid Base64 packet: misplaced \"=\" at offset 0"},
        {"Y===", "Invalid Base64 packet: misplaced \"=\" at offset 1"},
        {"YW=j", "Invalid Base64 packet: misplaced \"=\" at offset 2"},
        {"YQ==YWJj", "Invalid Base64 packet: misplaced \"=\" at offset 2"},  // padding before the end
        {"YWJjYW=j", "Invalid Base64 packet: misplaced \"=\" at offset 6"},
        {"YWJjYWJjYW-jYWJj", "Invalid Base64 packet: character 0x2D at offset 10 is not in the Base64 alphabet"},
        {"YWJjYWJjYQ==YWJj", "Invalid Base64 packet: misplaced \"=\" at offset 10"},
        // In the first or second group of a two-group step, with more after.
        {"YWJjYW-jYWJjYWJjYWJj", "Invalid Base64 packet: character 0x2D at offset 6 is not in the Base64 alphabet"},
        {"YWJjYWJjYWJjYW-jYWJj", "Invalid Base64 packet: character 0x2D at offset 14 is not in the Base64 alphabet"},
        {"YQ==YWJjYWJjYWJjYWJj", "Invalid Base64 packet: misplaced \"=\" at offset 2"},
        {"YWJjYQ==YWJjYWJjYWJj", "Invalid Base64 packet: misplaced \"=\" at offset 6"},
    };
    // The exact error text is compared, so the reported offset must be that of the first bad
    // character in the text.
    for (const Case& c : cases) {
        try {
            DecodeBase64Packet(c.Text);
            ADD_FAILURE() << testing::PrintToString(c.Text) << ": no error";
        } catch (const EVtDecodeError& e) {
            EXPECT_STREQ(e.what(), c.Error) << testing::PrintToString(c.Text);
        }
    }
}

}  // namespace
}  // namespace vt
