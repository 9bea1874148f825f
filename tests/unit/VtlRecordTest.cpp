// The ".vtl" record: what the writer appends, the reader gives back.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/VtlReader.h"
#include "codec/VtlRecord.h"
#include "support/MessageDump.h"
#include "support/VtlTestFiles.h"

namespace vt {
namespace {

// Sets the category and a details text with CR LF, beside the fields the reader test sets, so both
// are carried through the record.
TVantrelMessage Msg(const std::string& text, int32_t type = 1) {
    TVantrelMessage m;
    m.SetMsgType(type);
    m.SetMsgText(text);
    m.SetDetails("line 1\r\nline 2");
    m.SetTimeStamp({43200000, 738950});
    m.SetProcessID(4711);
    m.SetAppName("app");
    m.SetCategory("Cat");
    return m;
}

// Covers an empty text, a text with separators, quotes and a tag, a multi-byte UTF-8 text and a
// text of 100000 bytes with a large type.
std::vector<TVantrelMessage> Messages() {
    return {Msg("first"), Msg(""), Msg("| = \"quoted\" <EOM>", 3), Msg("\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80"),
            Msg(std::string(100000, 'x'), 45)};
}

TEST(VtlRecord, WriterAppendsTheBytesOfTheRecordLayout) {
    // Built by hand, independently of the record code: a mistake shared by
    // the writer and the reader would not show in a round trip.
    for (const TVantrelMessage& m : Messages()) {
        SCOPED_TRACE(m.MsgText().substr(0, 20));
        TVtlRecordWriter writer;
        std::string out = "before";
        // Append adds after what the string already holds and returns the count of bytes it added.
        EXPECT_EQ(writer.Append(out, m, false), test::VtlPlainRecord(m).size());
        EXPECT_EQ(out, "before" + test::VtlPlainRecord(m));
        out.clear();
        writer.Append(out, m, true);
        EXPECT_EQ(out, test::VtlCompressedRecord(m));
        // A packet given as text gives the same records.
        out.clear();
        // AppendVtlRecord takes the transport packet text instead of a message and must give the
        // same bytes and count.
        EXPECT_EQ(AppendVtlRecord(out, m.AsTransportPacket(), false), test::VtlPlainRecord(m).size());
        EXPECT_EQ(out, test::VtlPlainRecord(m));
        out.clear();
        AppendVtlRecord(out, m.AsTransportPacket(), true);
        EXPECT_EQ(out, test::VtlCompressedRecord(m));
    }
}

TEST(VtlRecord, WhatTheWriterWritesTheReaderReadsBackTornLastRecordIncluded) {
    const std::vector<TVantrelMessage> messages = Messages();
    for (const bool compressed : {false, true}) {
        SCOPED_TRACE(compressed ? "compressed" : "plain");
        TVtlRecordWriter writer;
        std::string file;
        std::vector<size_t> offsets;
        for (const TVantrelMessage& m : messages) {
            offsets.push_back(file.size());
            writer.Append(file, m, compressed);
        }
        // When every record is whole, the whole-records size is the full length.
        EXPECT_EQ(VtlWholeRecordsSize(file), file.size());

        // Whole, and with the last record torn at every kind of place: in
        // the header, right after it, inside the payload.
        const size_t last = offsets.back();
        // Cuts at last + 1 and last + 7 fall inside the 8-byte header, last + 8 right after it,
        // last + 9 and one byte short of the end inside the payload.
        for (const size_t cut : {file.size(), last + 1, last + 7, last + 8, last + 9, file.size() - 1}) {
            SCOPED_TRACE(cut);
            const std::string bytes = file.substr(0, cut);
            const bool torn = cut < file.size();
            TVtlReader reader;
            reader.Feed(bytes);
            std::vector<TVtlRecord> records;
            TVtlRecord rec;
            TVtlStatus status;
            while ((status = reader.Next(rec)) == TVtlStatus::Record) records.push_back(rec);
            EXPECT_EQ(status, TVtlStatus::NeedMore);
            // A torn last record is held back, never handed out as a short record.
            ASSERT_EQ(records.size(), messages.size() - (torn ? 1 : 0));
            for (size_t i = 0; i < records.size(); ++i) {
                EXPECT_EQ(records[i].Offset, offsets[i]);
                EXPECT_EQ(records[i].Code, compressed ? 0x7F000005u : 0x7F000004u);
                EXPECT_EQ(test::Dump(DecodeVtlRecord(records[i])), test::Dump(messages[i])) << i;
            }
            EXPECT_EQ(reader.AtRecordBoundary(), !torn);
            EXPECT_EQ(reader.TruncationText().empty(), !torn);
            // With the last record torn, only the bytes before its start count as whole.
            EXPECT_EQ(VtlWholeRecordsSize(bytes), torn ? last : file.size());
        }
    }
}

TEST(VtlRecord, HeaderAndCodes) {
    // A header announcing 0x01020304 payload bytes with none present: reading the header needs
    // only its 8 bytes.
    const std::string bytes = test::VtlRecordBytes(0x7F000005, "", 0x01020304);
    const TVtlRecordHeader h = GetVtlRecordHeader(bytes.data());
    EXPECT_EQ(h.Code, 0x7F000005u);
    EXPECT_EQ(h.Length, 0x01020304u);
    EXPECT_EQ(GetVtlRecordCode(bytes.data()), 0x7F000005u);
    EXPECT_TRUE(IsVtlRecordCode(0x7F000004));
    EXPECT_TRUE(IsVtlRecordCode(0x7F000005));
    for (const uint32_t other : {0u, 0x7F000003u, 0x7F000006u, 0x05007F00u})
        EXPECT_FALSE(IsVtlRecordCode(other)) << std::hex << other;
    EXPECT_EQ(VtlUnknownCodeText(0x7F000003), "unknown record code 0x7F000003");
    // Fewer bytes than a header hold no whole record.
    EXPECT_EQ(VtlWholeRecordsSize(bytes.substr(0, 7)), 0u);
    // A header with an empty payload is a whole record of exactly the header's size.
    EXPECT_EQ(VtlWholeRecordsSize(test::VtlRecordBytes(0x7F000004, "")), VtlRecordHeaderSize);
}

}  // namespace
}  // namespace vt
