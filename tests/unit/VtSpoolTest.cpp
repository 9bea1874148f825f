// The forwarding destinations' on-disk spool: order, restarts, crashes,
// damaged files, the size bound, permissions and folder names.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <filesystem>
#include <memory>
#include <numeric>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/VtByteOrder.h"
#include "base/VtErrors.h"
#include "core/VtClock.h"
#include "platform/VtOsLogFile.h"
#include "support/RecordingHost.h"
#include "support/TempFolders.h"
#include "transporters/VtSpool.h"

namespace vt {
namespace {

namespace fs = std::filesystem;
using test::TRecordingHost;
using test::TTempFolders;

constexpr uint64_t kMiB = 1024 * 1024;
constexpr int64_t kT0 = 1'800'000'000'000;

TVantrelMessage Numbered(int n, size_t pad = 0) {
    TVantrelMessage m;
    m.SetMsgType(1);
    m.SetDispatchID("{ID}");
    std::string text = "m";
    text.append(std::to_string(n)).append(pad, 'x');
    m.SetMsgText(std::move(text));
    m.SetAppName("app");
    return m;
}

// The number of a message made by Numbered.
int NumberOf(const TVantrelMessage& m) {
    const std::string& t = m.MsgText();
    return std::stoi(t.substr(1, t.find('x') == std::string::npos ? std::string::npos : t.find('x') - 1));
}

std::vector<int> Drain(TVtSpool& spool) {
    std::vector<int> out;
    while (auto m = spool.Front()) {
        out.push_back(NumberOf(*m));
        spool.PopFront();
    }
    return out;
}

std::vector<int> Range(int from, int to) {  // [from, to)
    std::vector<int> v(static_cast<size_t>(std::max(0, to - from)));
    std::iota(v.begin(), v.end(), from);
    return v;
}

std::vector<int> Concat(std::vector<int> a, const std::vector<int>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class Spool : public ::testing::Test {
protected:
    ~Spool() override {
        SetVtNowForTesting(std::nullopt);
        os::SetLogFileWriteFaultForTesting(std::nullopt);
    }

    fs::path Dir() const { return Folders.Root() / "spool" / "d"; }
    std::unique_ptr<TVtSpool> Open(uint64_t maxBytes = 64 * kMiB) {
        return std::make_unique<TVtSpool>(Dir().string(), maxBytes, "TCP[Host=h;Port=1]");
    }
    std::vector<fs::path> Files(const std::string& suffix) const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(Dir()))
            if (e.path().filename().string().ends_with(suffix)) out.push_back(e.path());
        std::sort(out.begin(), out.end());
        return out;
    }
    std::vector<std::string> LogOf(TLogMessageType type) const {
        std::vector<std::string> out;
        for (const auto& e : Host.Log())
            if (e.Type == type) out.push_back(e.Text);
        return out;
    }
    // Flips the bits of `mask` into the file at `offset`.
    static void Flip(const fs::path& file, uint64_t offset, std::string_view mask) {
        std::string content = TTempFolders::ReadFile(file);
        for (size_t i = 0; i < mask.size(); ++i) content[offset + i] ^= mask[i];
        TTempFolders::WriteFile(file, content);
    }
    // Offsets of the records of a closed segment.
    static std::vector<uint64_t> RecordOffsets(const fs::path& file) {
        const TVtSpoolScan scan = ScanSpoolSegment(TTempFolders::ReadFile(file), true);
        std::vector<uint64_t> out;
        for (const auto& r : scan.Records) out.push_back(r.Offset);
        return out;
    }
    // Writes `groups` spells of appends, each in a spool of its own, so that
    // every group lies in a segment of its own; numbers from 0.
    void WriteGroups(const std::vector<int>& groups) {
        int n = 0;
        for (const int count : groups) {
            auto spool = Open();
            for (int i = 0; i < count; ++i) spool->Append(Numbered(n++));
        }
    }

    TTempFolders Folders;
    TRecordingHost Host;
};

TEST_F(Spool, RecordsRoundTripEveryFieldOfAMessage) {
    std::vector<TVantrelMessage> messages;
    TVantrelMessage full;
    full.SetMsgType(3);
    full.SetMsgContent(2);
    full.SetDispatchID("{0F0E}");
    full.SetMsgText("Zürich → 日本 \"quoted\" a|b = c <EOM> end");
    full.SetDetails("line1\r\nline2\ttab ' \"\" ||");
    full.SetTimeStamp({45'296'789, 739'000});
    full.SetProcessID(4'294'967'295u);
    full.SetThreadName("worker 7");
    full.SetAppName("app name");
    full.SetComputerName("HOST-1");
    full.SetTypeName("TFoo");
    full.SetCategory("Net");
    full.SetCategoryColor(0x00123456);
    full.SetCategoryFontColor(0x00654321);
    messages.push_back(full);
    messages.emplace_back();  // all defaults, empty texts
    TVantrelMessage large = full;
    std::string big(3 * kMiB, 'y');
    big.append("é");
    large.SetMsgText(std::move(big));
    large.SetDetails(std::string(100'000, '|'));
    messages.push_back(large);

    {
        auto spool = Open();
        for (const auto& m : messages) spool->Append(m);
    }
    auto spool = Open();
    for (const auto& m : messages) {
        auto front = spool->Front();
        ASSERT_TRUE(front);
        EXPECT_EQ(*front, m) << m.AsString().substr(0, 200);
        spool->PopFront();
    }
    EXPECT_EQ(spool->Front(), nullptr);
    EXPECT_TRUE(LogOf(lmError).empty());
}

TEST_F(Spool, KeepsOrderAcrossSegmentsWhileAppendsAndRemovalsInterleave) {
    // 1 MiB bound: segments of 256 KiB, about 100 messages each.
    auto spool = Open(kMiB);
    int next = 0;
    std::vector<int> got;
    for (int round = 0; round < 6; ++round) {
        for (int i = 0; i < 70; ++i) spool->Append(Numbered(next++, 2500));
        for (int i = 0; i < 30; ++i) {
            auto m = spool->Front();
            ASSERT_TRUE(m);
            got.push_back(NumberOf(*m));
            spool->PopFront();
        }
    }
    EXPECT_GT(Files(".seg").size(), 1u);
    EXPECT_EQ(spool->Count(), 240u);
    const std::vector<int> rest = Drain(*spool);
    EXPECT_EQ(Concat(got, rest), Range(0, next));
    EXPECT_TRUE(spool->Empty());
    EXPECT_EQ(spool->Bytes(), 0u);
    EXPECT_EQ(spool->Dropped(), 0u);
    // Nothing of the delivered records stays behind.
    EXPECT_TRUE(Files(".seg").empty());
    EXPECT_FALSE(fs::exists(Dir() / "state"));
}

TEST_F(Spool, ReopenRestoresTheRemainingRecordsInOrder) {
    {
        auto spool = Open(kMiB);
        for (int i = 0; i < 300; ++i) spool->Append(Numbered(i, 2500));
        for (int i = 0; i < 137; ++i) {
            ASSERT_TRUE(spool->Front());
            spool->PopFront();
        }
    }
    auto spool = Open(kMiB);
    EXPECT_EQ(spool->Count(), 163u);
    const uint64_t bytes = spool->Bytes();
    EXPECT_GT(bytes, 163u * 2500);
    EXPECT_EQ(Drain(*spool), Range(137, 300));
    EXPECT_TRUE(Host.Log().empty());
}

TEST_F(Spool, TheFilesOfALiveSpoolLoseNothingAndRepeatOnlyWhatWasNotSaved) {
    // What a kill -9 leaves is what the files hold while the spool is open:
    // a copy of them is opened as the next run would.
    auto spool = Open(kMiB);
    for (int i = 0; i < 600; ++i) spool->Append(Numbered(i, 500));
    SetVtNowForTesting(kT0);  // no time passes: only the count saves
    for (int i = 0; i < 300; ++i) {
        ASSERT_TRUE(spool->Front());
        spool->PopFront();
    }
    const fs::path copy = Folders.Root() / "copy";
    fs::copy(Dir(), copy);
    fs::remove(copy / "lock");
    TVtSpool again(copy.string(), kMiB, "x");
    const std::vector<int> got = Drain(again);
    ASSERT_FALSE(got.empty());
    EXPECT_LE(got.front(), 300);
    EXPECT_GE(got.front(), 300 - 256);
    EXPECT_EQ(got, Range(got.front(), 600));
}

TEST_F(Spool, ATornLastRecordIsDroppedAndLoggedAndTheRecordsBeforeItStay) {
    struct Case {
        const char* Name;
        // Changes the newest segment, whose last record starts at `last`.
        std::function<std::string(const std::string&, uint64_t last)> Damage;
    };
    const Case cases[] = {
        {"one byte short", [](const std::string& s, uint64_t) { return s.substr(0, s.size() - 1); }},
        {"inside the length field", [](const std::string& s, uint64_t last) { return s.substr(0, last + 3); }},
        {"header only", [](const std::string& s, uint64_t last) { return s.substr(0, last + 8); }},
        {"zeros where the last record was",
         [](const std::string& s, uint64_t last) { return s.substr(0, last) + std::string(s.size() - last, '\0'); }},
        {"garbage in the last record's payload",
         [](const std::string& s, uint64_t) {
             std::string t = s;
             t[t.size() - 2] ^= 0x40;
             return t;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        fs::remove_all(Dir());
        WriteGroups({3, 5});
        const std::vector<fs::path> segments = Files(".seg");
        ASSERT_EQ(segments.size(), 2u);
        const uint64_t last = RecordOffsets(segments[1]).back();
        TTempFolders::WriteFile(segments[1], c.Damage(TTempFolders::ReadFile(segments[1]), last));

        const size_t warningsBefore = LogOf(lmWarning).size();
        {
            auto spool = Open();
            EXPECT_EQ(spool->Count(), 7u);
            const auto warnings = LogOf(lmWarning);
            ASSERT_EQ(warnings.size(), warningsBefore + 1);
            EXPECT_NE(warnings.back().find("cut short at the end of 00000002.seg"), std::string::npos)
                << warnings.back();
            EXPECT_EQ(fs::file_size(segments[1]), last);
            spool->Append(Numbered(100));
        }
        // Cut off for good: the segment does not look corrupt once it is no
        // longer the newest.
        auto spool = Open();
        EXPECT_EQ(Drain(*spool), Concat(Range(0, 7), {100}));
        EXPECT_TRUE(LogOf(lmError).empty());
        EXPECT_TRUE(Files(".corrupt").empty());
    }
}

TEST_F(Spool, ACorruptSegmentIsSetAsideKeepingItsGoodRecordsAndLaterSegmentsStillCome) {
    struct Case {
        const char* Name;
        size_t Segment;   // which of the three
        int Record;       // which record of it (-1: the segment header)
        uint64_t Offset;  // into the record
        std::string Mask;  // bits flipped there; empty: the length below is written
        int64_t Length;    // -1: one more than the record's own
        std::vector<int> Expected;
        const char* Problem;
    };
    // Segments hold 0..4, 5..9, 10..14.
    const Case cases[] = {
        {"payload byte", 0, 2, 20, "\x7f", 0, Concat(Range(0, 2), Range(5, 15)), "checksum mismatch at offset"},
        {"checksum byte", 1, 0, 5, "\x01", 0, Concat(Range(0, 5), Range(10, 15)), "checksum mismatch"},
        {"length 0xFFFFFFFF", 0, 3, 0, "", 0xFFFFFFFF, Concat(Range(0, 3), Range(5, 15)),
         "record length 4294967295 out of range"},
        {"length one larger", 1, 1, 0, "", -1, Concat(Range(0, 6), Range(10, 15)), "checksum mismatch"},
        {"segment header", 1, -1, 0, "X", 0, Concat(Range(0, 5), Range(10, 15)), "no segment header"},
        {"newest segment, a record with more behind it", 2, 1, 12, "\x55", 0, Range(0, 11), "checksum mismatch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        fs::remove_all(Dir());
        WriteGroups({5, 5, 5});
        const std::vector<fs::path> segments = Files(".seg");
        ASSERT_EQ(segments.size(), 3u);
        const fs::path target = segments[c.Segment];
        const std::string original = TTempFolders::ReadFile(target);
        const uint64_t at = c.Record < 0 ? 0 : RecordOffsets(target)[static_cast<size_t>(c.Record)];
        if (c.Mask.empty()) {
            const uint32_t length = c.Length < 0 ? GetLE32(original.data() + at) + 1 : static_cast<uint32_t>(c.Length);
            std::string content = original;
            PutLE32(content.data() + at, length);
            TTempFolders::WriteFile(target, content);
        } else {
            Flip(target, at + c.Offset, c.Mask);
        }
        const std::string damaged = TTempFolders::ReadFile(target);

        const size_t errorsBefore = LogOf(lmError).size();
        auto spool = Open();
        const auto errors = LogOf(lmError);
        ASSERT_EQ(errors.size(), errorsBefore + 1);
        EXPECT_NE(errors.back().find(target.filename().string() + " is corrupt"), std::string::npos) << errors.back();
        EXPECT_NE(errors.back().find(c.Problem), std::string::npos) << errors.back();
        // The operator gets the whole file as it was found.
        const fs::path aside = target.string() + ".corrupt";
        ASSERT_TRUE(fs::exists(aside));
        EXPECT_EQ(TTempFolders::ReadFile(aside), damaged);
        EXPECT_EQ(Drain(*spool), c.Expected);
        spool.reset();
        fs::remove(aside);
        // Nothing is left to complain about.
        auto again = Open();
        EXPECT_TRUE(again->Empty());
        EXPECT_EQ(LogOf(lmError).size(), errorsBefore + 1);
    }
}

TEST_F(Spool, ARecordDamagedWhileTheSpoolIsOpenIsNeverDelivered) {
    WriteGroups({4, 3});
    auto spool = Open();
    const std::vector<fs::path> segments = Files(".seg");
    ASSERT_EQ(segments.size(), 2u);
    ASSERT_TRUE(spool->Front());
    spool->PopFront();
    // Record 2 of the first segment changes on the disk.
    Flip(segments[0], RecordOffsets(segments[0])[2] + 20, "\x01");
    std::vector<int> got;
    while (auto m = spool->Front()) {
        got.push_back(NumberOf(*m));
        spool->PopFront();
    }
    EXPECT_EQ(got, Concat({1}, Range(4, 7)));
    const auto errors = LogOf(lmError);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("00000001.seg is corrupt (checksum mismatch"), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find("2 messages in it are not delivered"), std::string::npos) << errors[0];
    EXPECT_TRUE(fs::exists(segments[0].string() + ".corrupt"));
}

TEST_F(Spool, ScanningNeverTrustsALengthBeyondTheBytes) {
    struct Case {
        const char* Name;
        uint32_t Length;
        bool Newest;
        TVtSpoolScan::TEnd End;
    };
    const Case cases[] = {
        {"0xFFFFFFFF in the newest segment", 0xFFFFFFFFu, true, TVtSpoolScan::Corrupt},
        {"0xFFFFFFFF in an older segment", 0xFFFFFFFFu, false, TVtSpoolScan::Corrupt},
        {"just below the limit, beyond the bytes, newest", VtSpoolMaxPayload, true, TVtSpoolScan::Torn},
        {"just below the limit, beyond the bytes, older", VtSpoolMaxPayload, false, TVtSpoolScan::Corrupt},
        {"zero", 0, false, TVtSpoolScan::Corrupt},
    };
    const std::string good = EncodeSpoolRecord(Numbered(1));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::string bytes(VtSpoolSegmentMagic);
        bytes += good;
        std::string bad(16, 'z');
        PutLE32(bad.data(), c.Length);
        bytes += bad;
        const TVtSpoolScan scan = ScanSpoolSegment(bytes, c.Newest);
        EXPECT_EQ(scan.End, c.End);
        ASSERT_EQ(scan.Records.size(), 1u);
        EXPECT_EQ(scan.ValidEnd, VtSpoolSegmentMagic.size() + good.size());
    }
}

TEST_F(Spool, AFullSpoolDropsTheOldestAndLogsEachSpellOnceAtMostEveryTenSeconds) {
    // Records of Numbered(n, 1000) take the same room each; the bound holds 10.
    const uint64_t record = EncodeSpoolRecord(Numbered(10, 1000)).size();
    const uint64_t bound = 10 * record + record / 2;
    struct Step {
        int64_t AtSeconds;
        int Appends;  // numbered on from the last
        int Pops;
    };
    struct Case {
        const char* Name;
        std::vector<Step> Steps;
        bool SyncAtEnd;
        std::vector<int> Lines;  // the counts logged, in order
    };
    const Case cases[] = {
        {"one spell, logged when a message fits again", {{0, 15, 0}, {1, 0, 2}, {1, 1, 0}}, false, {5}},
        {"one spell, logged by Sync", {{0, 14, 0}}, true, {4}},
        {"a spell does not end while every append drops", {{0, 13, 0}, {5, 1, 0}}, false, {}},
        {"a second spell within 10 s waits for its turn",
         {{0, 12, 0}, {0, 0, 1}, {0, 1, 0}, {2, 2, 0}, {3, 0, 2}, {3, 1, 0}, {9, 1, 0}, {11, 0, 1}, {11, 1, 0}},
         false,
         {2, 2}},
        {"a long spell is logged every 10 s", {{0, 11, 0}, {4, 1, 0}, {10, 1, 0}, {15, 2, 0}, {21, 1, 0}, {22, 3, 0}},
         true,
         {3, 3, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        fs::remove_all(Dir());
        const size_t before = LogOf(lmWarning).size();
        std::vector<int> lines;
        auto spool = Open(bound);
        int next = 0;
        std::vector<int> popped;
        for (const Step& s : c.Steps) {
            SetVtNowForTesting(kT0 + s.AtSeconds * 1000);
            for (int i = 0; i < s.Appends; ++i) spool->Append(Numbered(next++, 1000));
            for (int i = 0; i < s.Pops; ++i) {
                auto m = spool->Front();
                ASSERT_TRUE(m);
                popped.push_back(NumberOf(*m));
                spool->PopFront();
            }
        }
        if (c.SyncAtEnd) spool->Sync();
        const auto warnings = LogOf(lmWarning);
        for (size_t i = before; i < warnings.size(); ++i) {
            int n = -1;
            ASSERT_EQ(std::sscanf(warnings[i].c_str(), "Destination TCP[Host=h;Port=1] dropped %d messages: its spool is full", &n), 1)
                << warnings[i];
            lines.push_back(n);
        }
        EXPECT_EQ(lines, c.Lines);
        EXPECT_LE(spool->Bytes(), bound);
        // The newest ones are kept, in order, after whatever was delivered.
        const std::vector<int> rest = Drain(*spool);
        ASSERT_FALSE(rest.empty());
        EXPECT_EQ(rest, Range(rest.front(), next));
        EXPECT_EQ(popped.size() + rest.size() + spool->Dropped(), static_cast<size_t>(next));
        spool.reset();
        SetVtNowForTesting(std::nullopt);
    }
}

TEST_F(Spool, AMessageLargerThanTheWholeBoundIsDroppedItself) {
    const uint64_t record = EncodeSpoolRecord(Numbered(0, 100)).size();
    auto spool = Open(3 * record);
    spool->Append(Numbered(0, 100));
    spool->Append(Numbered(1, 100));
    spool->Append(Numbered(2, 5000));
    spool->Sync();
    EXPECT_EQ(spool->Dropped(), 1u);
    EXPECT_EQ(Drain(*spool), (std::vector<int>{0, 1}));
    EXPECT_EQ(LogOf(lmWarning).size(), 1u);
}

TEST_F(Spool, ASmallerBoundAtOpenDropsTheOldestAtOnce) {
    const uint64_t record = EncodeSpoolRecord(Numbered(10, 200)).size();
    {
        auto spool = Open();
        for (int i = 10; i < 30; ++i) spool->Append(Numbered(i, 200));
    }
    auto spool = Open(5 * record);
    EXPECT_EQ(spool->Dropped(), 15u);
    const auto warnings = LogOf(lmWarning);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("dropped 15 messages"), std::string::npos) << warnings[0];
    spool.reset();
    // The drops were saved: the next open finds only the five.
    EXPECT_EQ(Drain(*Open(5 * record)), Range(25, 30));
}

TEST_F(Spool, RemovingAfterTheDeliveredMessageWasDroppedRemovesNothingElse) {
    const uint64_t record = EncodeSpoolRecord(Numbered(0, 50)).size();
    auto spool = Open(2 * record);
    spool->Append(Numbered(0, 50));
    spool->Append(Numbered(1, 50));
    auto m = spool->Front();  // being delivered...
    ASSERT_EQ(NumberOf(*m), 0);
    spool->Append(Numbered(2, 50));  // ...while room is made
    spool->PopFront();               // the answer to message 0
    EXPECT_EQ(Drain(*spool), (std::vector<int>{1, 2}));
}

// Batches read across segments, leave the spool as it was until they are
// removed, and remove only what was delivered (a prefix) or still there.
TEST_F(Spool, BatchesAcrossSegmentsRemoveOnlyTheDeliveredPrefix) {
    WriteGroups({3, 4, 5});  // three segments
    auto spool = Open();
    auto numbers = [](const std::vector<std::unique_ptr<TVantrelMessage>>& batch) {
        std::vector<int> out;
        for (const auto& m : batch) out.push_back(NumberOf(*m));
        return out;
    };
    struct Step {
        size_t Take;
        size_t Delivered;
        std::vector<int> Expected;
    };
    const Step steps[] = {
        {5, 0, Range(0, 5)},    // nothing delivered: the same again
        {5, 2, Range(0, 5)},    // a prefix of two
        {100, 10, Range(2, 12)},  // more than there is: what there is
        {4, 0, {}},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.Take);
        const auto batch = spool->FrontBatch(s.Take);
        EXPECT_EQ(numbers(batch), s.Expected);
        spool->PopFront(s.Delivered);
    }
    EXPECT_TRUE(spool->Empty());
    EXPECT_TRUE(Files(".seg").empty());
}

TEST_F(Spool, RemovingABatchAfterPartOfItWasDroppedForRoomRemovesNothingElse) {
    const uint64_t record = EncodeSpoolRecord(Numbered(0, 50)).size();
    auto spool = Open(3 * record);
    for (int n = 0; n < 3; ++n) spool->Append(Numbered(n, 50));
    const auto batch = spool->FrontBatch(2);  // 0 and 1 being delivered...
    ASSERT_EQ(batch.size(), 2u);
    spool->Append(Numbered(3, 50));  // ...while 0 is dropped for room
    spool->PopFront(2);              // the answer to 0 and 1
    EXPECT_EQ(Drain(*spool), (std::vector<int>{2, 3}));
}

TEST_F(Spool, FilesArePrivateToTheUser) {
    // A folder made by someone else's rules is narrowed.
    fs::create_directories(Dir());
    fs::permissions(Dir(), static_cast<fs::perms>(0755));
    auto spool = Open();
    spool->Append(Numbered(1));
    spool->Append(Numbered(2));
    ASSERT_TRUE(spool->Front());
    spool->PopFront();
    spool->Sync();
    const auto mode = [](const fs::path& p) { return static_cast<unsigned>(fs::status(p).permissions()) & 0777; };
    EXPECT_EQ(mode(Dir()), 0700u);
    for (const auto& e : fs::directory_iterator(Dir())) EXPECT_EQ(mode(e.path()), 0600u) << e.path();
    EXPECT_EQ(Files("").size(), 4u);  // segment, state, lock, destination

    const std::string made = SpoolFolderFor("TCP[Host=a]");
    EXPECT_EQ(mode(fs::path(made).parent_path()), 0700u);
    TVtSpool second(made, kMiB, "TCP[Host=a]");
    EXPECT_EQ(mode(made), 0700u);
}

TEST_F(Spool, ASecondSpoolOnTheSameFolderIsRefused) {
    auto spool = Open();
    EXPECT_THROW(Open(), EVtFileError);
    spool.reset();
    EXPECT_NO_THROW(Open());
}

TEST_F(Spool, AFailedWriteLeavesTheSpoolAsItWas) {
    for (const int64_t budget : {0, 5, 40}) {
        SCOPED_TRACE(budget);
        fs::remove_all(Dir());
        {
            auto spool = Open();
            spool->Append(Numbered(0));
            os::SetLogFileWriteFaultForTesting(os::TLogFileWriteFault{budget, 28 /* ENOSPC */});
            EXPECT_THROW(spool->Append(Numbered(1)), EVtFileError);
            os::SetLogFileWriteFaultForTesting(std::nullopt);
            EXPECT_EQ(spool->Count(), 1u);
            spool->Append(Numbered(2));
        }
        EXPECT_EQ(Drain(*Open()), (std::vector<int>{0, 2}));
        EXPECT_TRUE(LogOf(lmError).empty());
        EXPECT_TRUE(LogOf(lmWarning).empty());
    }
}

TEST_F(Spool, AnUnusableReadPositionRepeatsRatherThanLoses) {
    struct Case {
        const char* Name;
        std::string State;
        bool Warned;
    };
    const Case cases[] = {
        {"malformed", "garbage", true},
        {"an offset inside a record", "1 9\n", true},
        {"an offset past the end", "1 99999\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        fs::remove_all(Dir());
        WriteGroups({4});
        TTempFolders::WriteFile(Dir() / "state", c.State);
        const size_t before = LogOf(lmWarning).size();
        EXPECT_EQ(Drain(*Open()), Range(0, 4));
        EXPECT_EQ(LogOf(lmWarning).size() > before, c.Warned);
    }
}

TEST_F(Spool, AReadPositionNamingADeliveredSegmentMeansTheNextOne) {
    WriteGroups({3, 3});
    fs::remove(Files(".seg")[0]);
    TTempFolders::WriteFile(Dir() / "state", "1 30\n");
    EXPECT_EQ(Drain(*Open()), Range(3, 6));
    EXPECT_TRUE(Host.Log().empty());
}

TEST_F(Spool, ConcurrentAppendsAndDeliveriesKeepOrderAndLoseNothing) {
    auto spool = Open(kMiB);
    constexpr int kTotal = 3000;
    std::thread writer([&] {
        for (int i = 0; i < kTotal; ++i) spool->Append(Numbered(i, 100));
    });
    std::vector<int> got;
    while (got.size() < static_cast<size_t>(kTotal)) {
        if (auto m = spool->Front()) {
            got.push_back(NumberOf(*m));
            spool->PopFront();
        } else {
            std::this_thread::yield();
        }
    }
    writer.join();
    EXPECT_EQ(got, Range(0, kTotal));
    EXPECT_TRUE(spool->Empty());
}

TEST(SpoolFolderFor, EveryDestinationStringGetsOneFolderRightBelowSpool) {
    TTempFolders folders;
    const fs::path spool = folders.UserData() / "spool";
    const std::string hostile[] = {
        "",
        "..",
        "../..",
        "/",
        "/etc/passwd",
        "a/../../b",
        ".",
        "\n\t\x01",
        "Zürich→日本",
        std::string(10000, '/'),
        std::string(5000, 'a') + "/..",
        "TCP[Host=127.0.0.1;Port=4000;Spool=True]",
        "TCP[Host=127.0.0.1;Port=4001;Spool=True]",
    };
    std::set<std::string> names;
    for (const std::string& s : hostile) {
        SCOPED_TRACE(s.substr(0, 60));
        const fs::path folder = SpoolFolderFor(s);
        EXPECT_EQ(folder.parent_path(), spool);
        const std::string name = folder.filename().string();
        EXPECT_EQ(name.find('/'), std::string::npos);
        EXPECT_NE(name.front(), '.');
        EXPECT_LE(name.size(), 60u);
        EXPECT_TRUE(std::all_of(name.begin(), name.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        })) << name;
        EXPECT_EQ(SpoolFolderFor(s), folder.string());  // stable
        names.insert(name);
    }
    EXPECT_EQ(names.size(), std::size(hostile));
    // The same names on every machine and in every build.
    EXPECT_EQ(StableHash64(""), 0xcbf29ce484222325ull);
    EXPECT_EQ(StableHash64("a"), 0xaf63dc4c8601ec8cull);
    char expected[40];
    std::snprintf(expected, sizeof expected, "TCP_Host_h_-%016llx",
                  static_cast<unsigned long long>(StableHash64("TCP[Host=h]")));
    EXPECT_EQ(SpoolFolderName("TCP[Host=h]"), expected);
}

TEST(SpoolFolderFor, TheDestinationFileShowsTheStringWithoutItsSecrets) {
    TTempFolders folders;
    TRecordingHost host;
    const std::string destination = "HTTP[URL=http://h/;ProxyPassword=hunter2;Spool=True]";
    const std::string folder = SpoolFolderFor(destination);
    { TVtSpool spool(folder, kMiB, destination); }
    const std::string shown = TTempFolders::ReadFile(fs::path(folder) / "destination");
    EXPECT_EQ(shown, "HTTP[URL=http://h/;ProxyPassword=***;Spool=True]\n");
}

}  // namespace
}  // namespace vt
