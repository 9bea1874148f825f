/*
 * Tests TVtlReader, which takes bytes in any pieces through Feed and hands out one whole record
 * per call to Next, together with DecodeVtlRecord, which turns a record into a message. Next
 * answers Record, NeedMore or Corrupt, and once it has said Corrupt it keeps saying so until
 * Reset. A record cut short is not a fault by itself: the reader waits with NeedMore, and only
 * TruncationText tells a caller who knows the input has ended what is missing.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/VtErrors.h"
#include "codec/VantrelMessageUtils.h"
#include "codec/VtlReader.h"
#include "support/MessageDump.h"
#include "support/VtlTestFiles.h"

namespace vt {
namespace {

using test::VtlCompressedRecord;
using test::VtlPlainRecord;
using test::VtlRecordBytes;

// Every field is set to a value other than its default, and the details hold a CR LF pair, so a
// round trip that drops or mangles a field shows in the dump comparison.
TVantrelMessage Msg(const std::string& text, int32_t type = 0) {
    TVantrelMessage m;
    m.SetMsgType(type);
    m.SetMsgText(text);
    m.SetDetails("d\r\ne");
    m.SetTimeStamp({1000, 738950});
    m.SetProcessID(7);
    m.SetAppName("app");
    return m;
}

struct TReadResult {
    std::vector<TVtlRecord> Records;
    // The status of the last Next call, which tells whether reading stopped waiting for bytes or
    // on corruption.
    TVtlStatus Last = TVtlStatus::NeedMore;
};

// Feeds `bytes` in pieces of `piece` bytes and takes records after each.
TReadResult ReadAll(TVtlReader& r, const std::string& bytes, size_t piece) {
    TReadResult out;
    for (size_t i = 0; i < bytes.size(); i += piece) {
        r.Feed(std::string_view(bytes).substr(i, piece));
        TVtlRecord rec;
        while ((out.Last = r.Next(rec)) == TVtlStatus::Record) out.Records.push_back(rec);
        // After Corrupt the reader gives nothing more, so feeding the rest would only repeat the
        // status.
        if (out.Last == TVtlStatus::Corrupt) break;
    }
    return out;
}

TEST(VtlReader, ReadsPlainAndCompressedRecordsFedInAnyPieces) {
    const std::string a = VtlPlainRecord(Msg("first"));
    const std::string b = VtlCompressedRecord(Msg("second | with \"quotes\"", 2));
    const std::string c = VtlPlainRecord(Msg(""));
    const std::string file = a + b + c;
    // Piece sizes of 1, 3, 8 and 9 split the 8-byte header and the payloads at different places;
    // the last size feeds the whole file at once.
    for (const size_t piece : {size_t{1}, size_t{3}, size_t{8}, size_t{9}, file.size()}) {
        TVtlReader r;
        const TReadResult res = ReadAll(r, file, piece);
        EXPECT_EQ(res.Last, TVtlStatus::NeedMore) << piece;
        ASSERT_EQ(res.Records.size(), 3u) << piece;
        EXPECT_EQ(res.Records[0].Offset, 0u);
        // Offsets count from the start of the fed bytes: the second record starts right after the
        // first.
        EXPECT_EQ(res.Records[1].Offset, a.size());
        EXPECT_EQ(res.Records[2].Offset, a.size() + b.size());
        EXPECT_EQ(res.Records[1].Code, 0x7F000005u);
        EXPECT_EQ(test::Dump(DecodeVtlRecord(res.Records[0])), test::Dump(Msg("first")));
        EXPECT_EQ(test::Dump(DecodeVtlRecord(res.Records[1])), test::Dump(Msg("second | with \"quotes\"", 2)));
        EXPECT_EQ(test::Dump(DecodeVtlRecord(res.Records[2])), test::Dump(Msg("")));
        EXPECT_TRUE(r.AtRecordBoundary());
        EXPECT_EQ(r.Offset(), file.size());
        EXPECT_EQ(r.TruncationText(), "");
    }
}

TEST(VtlReader, EmptyFileHasNoRecordsAndNoError) {
    TVtlReader r;
    TVtlRecord rec;
    EXPECT_EQ(r.Next(rec), TVtlStatus::NeedMore);
    EXPECT_EQ(r.TruncationText(), "");
}

TEST(VtlReader, TruncatedRecordIsReportedOnlyAtTheEndOfTheFile) {
    const std::string good = VtlPlainRecord(Msg("ok"));
    const std::string next = VtlPlainRecord(Msg("cut off"));
    struct Case {
        size_t Keep;  // bytes of `next` that the file holds
        const char* Expected;
    };
    // With 3 or 7 bytes the header itself is incomplete; with 8 the header is whole and the
    // payload has 0 bytes; with 20 the payload has 12.
    const Case cases[] = {
        {3, "8-byte record header"},
        {7, "8-byte record header"},
        {8, "holds only 0"},
        {20, "holds only 12"},
    };
    for (const Case& c : cases) {
        TVtlReader r;
        // Pieces of 5 bytes, so the cut lands at a different place within a piece for each case.
        const TReadResult res = ReadAll(r, good + next.substr(0, c.Keep), 5);
        ASSERT_EQ(res.Records.size(), 1u);
        // NeedMore rather than Corrupt: the reader cannot tell a torn end from bytes still on
        // their way.
        EXPECT_EQ(res.Last, TVtlStatus::NeedMore) << "more bytes may still come";
        EXPECT_FALSE(r.AtRecordBoundary());
        EXPECT_EQ(r.Offset(), good.size()) << "the offset of the truncated record";
        EXPECT_NE(r.TruncationText().find(c.Expected), std::string::npos) << r.TruncationText();
        // The rest arrives: the record is whole after all.
        r.Feed(std::string_view(next).substr(c.Keep));
        TVtlRecord rec;
        ASSERT_EQ(r.Next(rec), TVtlStatus::Record);
        EXPECT_EQ(DecodeVtlRecord(rec).MsgText(), "cut off");
    }
}

TEST(VtlReader, UnknownCodeIsCorruptAtItsOffset) {
    const std::string good = VtlPlainRecord(Msg("ok"));
    // Only two codes are known; the list holds zero, neighbours of the known codes, rearranged
    // bytes and all ones.
    for (const uint32_t code : {0u, 0x7F000000u, 0x7F000003u, 0x7F000006u, 0x047F0000u, 0xFFFFFFFFu}) {
        TVtlReader r;
        // Only the code has arrived: enough to know.
        const TReadResult res = ReadAll(r, good + VtlRecordBytes(code, "x").substr(0, 4), 64);
        ASSERT_EQ(res.Records.size(), 1u);
        EXPECT_EQ(res.Last, TVtlStatus::Corrupt) << std::hex << code;
        EXPECT_EQ(r.ErrorOffset(), good.size());
        EXPECT_NE(r.ErrorText().find("unknown record code"), std::string::npos);
        // Nothing more comes out, whatever follows.
        r.Feed(good);
        TVtlRecord rec;
        EXPECT_EQ(r.Next(rec), TVtlStatus::Corrupt);
    }
}

TEST(VtlReader, LengthAboveTheLimitIsCorruptWithoutWaitingForIt) {
    for (const uint32_t length : {VtlMaxRecordSize + 1, 0x80000000u, 0xFFFFFFFFu}) {
        // The argument is the offset of the first fed byte, so the error is reported at 100 rather
        // than 0.
        TVtlReader r(100);
        r.Feed(VtlRecordBytes(0x7F000004, "", length));
        TVtlRecord rec;
        EXPECT_EQ(r.Next(rec), TVtlStatus::Corrupt) << length;
        EXPECT_EQ(r.ErrorOffset(), 100u);
        EXPECT_NE(r.ErrorText().find(std::to_string(length)), std::string::npos);
        // Nothing of the rejected record stays buffered.
        EXPECT_EQ(r.Pending(), 0u);
    }
    // Exactly the limit is allowed: the reader waits for the payload.
    TVtlReader r;
    // A length of exactly VtlMaxRecordSize passes the check, and with no payload fed the reader
    // asks for more.
    r.Feed(VtlRecordBytes(0x7F000005, "", VtlMaxRecordSize));
    TVtlRecord rec;
    EXPECT_EQ(r.Next(rec), TVtlStatus::NeedMore);
}

TEST(VtlReader, RecordsThatDoNotDecodeThrow) {
    struct Case {
        uint32_t Code;
        std::string Payload;
    };
    // Broken compression (not a stream, or a stream cut to 10 bytes) and packets whose field
    // values do not parse, plain or compressed, must all throw EVtError rather than give a partial
    // message.
    const Case cases[] = {
        {0x7F000005, "not a zlib stream"},
        {0x7F000005, TVtTransporter::CompressPacket(Msg("x").AsTransportPacket()).substr(0, 10)},  // stream cut short
        {0x7F000004, "<BOM>MsgType=abc<EOM>"},
        {0x7F000004, "<BOM>ProcessID=-1<EOM>"},
        {0x7F000005, TVtTransporter::CompressPacket("<BOM>CategoryColor=x<EOM>")},
    };
    for (const Case& c : cases) {
        TVtlRecord rec;
        rec.Code = c.Code;
        rec.Payload = c.Payload;
        EXPECT_THROW(DecodeVtlRecord(rec), EVtError) << c.Payload;
    }
}

TEST(VtlReader, EmptyPayloadsGiveDefaultMessages) {
    // An empty payload under either known code decodes to a default message, not an error.
    for (const uint32_t code : {0x7F000004u, 0x7F000005u}) {
        TVtlRecord rec;
        rec.Code = code;
        EXPECT_EQ(test::Dump(DecodeVtlRecord(rec)), test::Dump(TVantrelMessage()));
    }
}

TEST(VtlReader, ResetStartsOverAfterCorruption) {
    TVtlReader r;
    // Code 1 is unknown, so the first Next is Corrupt.
    r.Feed(VtlRecordBytes(1, "x"));
    TVtlRecord rec;
    ASSERT_EQ(r.Next(rec), TVtlStatus::Corrupt);
    // Reset clears the corrupt state and makes 0 the offset of the next fed byte, as the record
    // offset below shows.
    r.Reset(0);
    r.Feed(VtlPlainRecord(Msg("again")));
    ASSERT_EQ(r.Next(rec), TVtlStatus::Record);
    EXPECT_EQ(rec.Offset, 0u);
}

}  // namespace
}  // namespace vt
