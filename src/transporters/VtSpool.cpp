/*
 * Keeps an on-disk FIFO of messages for one destination in a private folder of numbered segment
 * files, each starting with a magic header and holding length- and CRC-framed records. Open
 * rebuilds the in-memory index (TSegment lists of record sizes) from the saved read position in
 * the state file and a scan of every segment. Torn tails are trimmed, damaged segments are set
 * aside, and the oldest records are dropped when the size bound has shrunk. Append writes to the
 * newest segment, rolling to a new one past FRollBytes and evicting the oldest records when
 * FMaxBytes would be exceeded. Front/FrontBatch hand out records, and PopFront removes them, using
 * FHeadOrdinal to skip records already evicted meanwhile. All public members take FLock, and a
 * lock file keeps a second spool out of the same folder.
 */
#include "transporters/VtSpool.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdio>

#include "base/VtByteOrder.h"
#include "base/VtErrors.h"
#include "base/VtFormat.h"
#include "config/VantrelPlatform.h"
#include "core/VtMetrics.h"
#include "core/VtClock.h"
#include "core/VtDispatcherGlobal.h"
#include "core/VtLogTexts.h"
#include "platform/VtOsSpoolFiles.h"

namespace vt {

namespace {

constexpr uint64_t kHeaderSize = VtSpoolSegmentMagic.size();
// A segment rolls over once its data reaches the roll size, which is a quarter of the spool bound
// kept between these two limits.
constexpr uint64_t kMaxRollBytes = 4u * 1024 * 1024;
constexpr uint64_t kMinRollBytes = 4u * 1024;
// A segment holds at most a full segment and one more record; a larger file
// is no segment of ours and is not read into memory.
constexpr uint64_t kMaxSegmentFile = kHeaderSize + kMaxRollBytes + VtSpoolRecordHeaderSize + VtSpoolMaxPayload;
// The read position is saved after this many removals, or after this time.
constexpr uint64_t kSaveEveryPops = 256;
constexpr int64_t kSaveEveryMs = 1000;
constexpr int64_t kSyncEveryMs = 1000;
constexpr int64_t kDropLogEveryMs = 10000;
constexpr size_t kNamePrefixMax = 40;
// All bits set marks "no record handed out". A real ordinal cannot reach it, because ordinals only
// count removed records.
constexpr uint64_t kNoRecord = ~uint64_t{0};

const char* const kStateName = "state";
const char* const kLockName = "lock";
const char* const kDestinationName = "destination";
const char* const kSegmentSuffix = ".seg";
const char* const kCorruptSuffix = ".corrupt";

// The CRC covers the 4-byte length field as well as the payload, so a corrupted length is caught
// even when the payload bytes happen to check.
uint32_t RecordCrc(const char* lengthField, std::string_view payload) {
    uLong crc = ::crc32(0L, Z_NULL, 0);
    crc = ::crc32(crc, reinterpret_cast<const Bytef*>(lengthField), 4);
    crc = ::crc32(crc, reinterpret_cast<const Bytef*>(payload.data()), static_cast<uInt>(payload.size()));
    return static_cast<uint32_t>(crc);
}

bool AllZero(std::string_view bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == 0; });
}

// The number of a segment's file name ("00000012.seg"), 0 when it is none.
uint64_t SegmentNumber(std::string_view name) {
    // The last four characters removed are the ".seg" suffix.
    if (!name.ends_with(kSegmentSuffix)) return 0;
    name.remove_suffix(4);
    // At most 19 digits keeps n * 10 + d inside uint64_t, since any 19-digit number is below 2^64.
    // A name of "0.seg" yields 0 and is treated as no segment, because real numbers start at 1.
    if (name.empty() || name.size() > 19) return 0;
    uint64_t n = 0;
    for (const char c : name) {
        if (c < '0' || c > '9') return 0;
        n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    return n;
}

std::string FileNameOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string ParentOf(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const size_t slash = p.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : p.substr(0, slash);
}

int ClampInt(uint64_t n) { return n > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(n); }

// "12 4096\n": segment number and offset, nothing else.
bool ParseState(const std::string& text, uint64_t& seq, uint64_t& offset) {
    unsigned long long s = 0, o = 0;
    char end = 0;
    int used = 0;
    // Requires two numbers followed by exactly one '\n'. %n does not count toward the return value
    // of 3. "12 4096" without the newline returns 2 and is rejected.
    if (std::sscanf(text.c_str(), "%llu %llu%c%n", &s, &o, &end, &used) != 3 || end != '\n') return false;
    // Trailing text after the newline makes `used` fall short of the size. Segment 0 is refused
    // because segment numbers start at 1.
    if (static_cast<size_t>(used) != text.size() || s == 0) return false;
    // sscanf skips leading blanks and accepts a minus sign for %llu. This check forbids both, so "
    // 12 4096\n" and "-1 0\n" fail.
    if (text[0] < '0' || text[0] > '9') return false;
    seq = s;
    offset = o;
    return true;
}

}  // namespace

// Walks the records from the header onward and stops at the first bad one. ValidEnd is the end of
// the last good record, and Records lists the offset and full size of each good record.
TVtSpoolScan ScanSpoolSegment(std::string_view bytes, bool newest) {
    TVtSpoolScan scan;
    if (bytes.size() < kHeaderSize || bytes.substr(0, kHeaderSize) != VtSpoolSegmentMagic) {
        scan.End = TVtSpoolScan::Corrupt;
        scan.Problem = texts::SpoolNoHeader;
        return scan;
    }
    const uint64_t size = bytes.size();
    uint64_t pos = kHeaderSize;
    scan.ValidEnd = pos;
    // A bad record is what a crash in the middle of an append leaves only in
    // the newest segment, and only when nothing but it follows.
    const auto bad = [&](bool reachesEnd, std::string problem) {
        // A newest segment whose bad part runs to the end of the file is Torn, a trimmable tail.
        // Anything else is Corrupt. For example, a half-written last record is Torn in the newest
        // segment but Corrupt in an older one.
        scan.End = newest && reachesEnd ? TVtSpoolScan::Torn : TVtSpoolScan::Corrupt;
        scan.Problem = std::move(problem);
    };
    const auto ull = [](uint64_t v) { return static_cast<unsigned long long>(v); };
    while (pos < size) {
        const uint64_t left = size - pos;
        const char* at = bytes.data() + pos;
        if (left < VtSpoolRecordHeaderSize) {
            bad(true, VtFormat(texts::SpoolHeaderCut, ull(pos)));
            break;
        }
        const uint32_t length = GetLE32(at);
        // A length of zero or above the maximum cannot be a record. It counts as reaching the end
        // only when every remaining byte is zero; otherwise it is Corrupt even in the newest
        // segment.
        if (length == 0 || length > VtSpoolMaxPayload) {
            // Zeros to the end: a file extended by the system before its data.
            bad(AllZero(bytes.substr(pos)), VtFormat(texts::SpoolBadLength, length, ull(pos)));
            break;
        }
        // The payload would run past the end of the file, which is a record cut off mid-write, so
        // this reaches the end.
        if (length > left - VtSpoolRecordHeaderSize) {
            bad(true, VtFormat(texts::SpoolRecordCut, ull(pos)));
            break;
        }
        const std::string_view payload(at + VtSpoolRecordHeaderSize, length);
        if (RecordCrc(at, payload) != GetLE32(at + 4)) {
            const uint64_t next = pos + VtSpoolRecordHeaderSize + length;
            // A checksum failure is treated as torn only if the record is the last in the file or
            // zeros follow, so a bad record in the middle makes the segment Corrupt.
            bad(next == size || AllZero(bytes.substr(pos)), VtFormat(texts::SpoolBadChecksum, ull(pos)));
            break;
        }
        const auto whole = static_cast<uint32_t>(VtSpoolRecordHeaderSize + length);
        scan.Records.push_back({pos, whole});
        pos += whole;
        scan.ValidEnd = pos;
    }
    return scan;
}

std::string EncodeSpoolRecord(const TVantrelMessage& msg) {
    // Room for the length and CRC is reserved up front; the writer appends the record after it,
    // and both fields are filled in once its size is known.
    std::string record(VtSpoolRecordHeaderSize, '\0');
    TVtlRecordWriter writer;
    writer.Append(record, msg, false);
    const size_t length = record.size() - VtSpoolRecordHeaderSize;
    // The size limit is checked after encoding, so an oversized message throws here before the
    // spool lock is taken.
    if (length > VtSpoolMaxPayload) throw EVtError(VtFormat(texts::SpoolTooLarge, static_cast<long long>(length)));
    PutLE32(record.data(), static_cast<uint32_t>(length));
    const std::string_view payload(record.data() + VtSpoolRecordHeaderSize, length);
    PutLE32(record.data() + 4, RecordCrc(record.data(), payload));
    return record;
}

TVantrelMessage DecodeSpoolPayload(std::string_view payload) {
    // The stored payload is itself a framed record with its own header. Its length must match the
    // rest exactly and its code must be known before it is decoded.
    if (payload.size() < VtlRecordHeaderSize) throw EVtDecodeError(VtFormat(texts::SpoolRecordCut, 0ULL));
    const TVtlRecordHeader header = GetVtlRecordHeader(payload.data());
    if (header.Length != payload.size() - VtlRecordHeaderSize)
        throw EVtDecodeError(VtFormat(texts::SpoolBadLength, header.Length, 0ULL));
    if (!IsVtlRecordCode(header.Code)) throw EVtDecodeError(VtlUnknownCodeText(header.Code));
    TVtlRecord record;
    record.Code = header.Code;
    record.Payload.assign(payload.substr(VtlRecordHeaderSize));
    return DecodeVtlRecord(record);
}

uint64_t StableHash64(std::string_view bytes) {
    // The result depends only on the bytes, not on the process or platform, so a given destination
    // string maps to the same folder on every run.
    uint64_t h = 14695981039346656037ull;
    for (const char c : bytes) {
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ull;
    }
    return h;
}

std::string SpoolFolderName(std::string_view destinationString) {
    // Only ASCII letters and digits are taken over, so no separator, dot or
    // control character of the string can reach the file system; the hash
    // tells apart strings that look alike after that.
    std::string name;
    // Each run of other characters becomes one '_', and at most 40 characters are kept. For
    // example, "TCP[Host=build01]" gives "TCP_Host_build01_" followed by "-" and 16 hex digits of
    // the hash.
    for (const char c : destinationString) {
        if (name.size() >= kNamePrefixMax) break;
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (plain) {
            name.push_back(c);
        } else if (name.empty() || name.back() != '_') {
            name.push_back('_');
        }
    }
    // A string with no letters or digits, including an empty one, gets the prefix "spool", so the
    // name never starts with the bare hash.
    if (name.empty() || name == "_") name = "spool";
    char hash[24];
    std::snprintf(hash, sizeof hash, "-%016llx", static_cast<unsigned long long>(StableHash64(destinationString)));
    name.append(hash);
    return name;
}

std::string SpoolFolderFor(std::string_view destinationString) {
    std::string spool = GetUserDataFolder();
    spool.append("spool");
    // A failure shows when the spool opens its folder beneath.
    os::MakePrivateFolder(spool);
    spool.push_back('/');
    spool.append(SpoolFolderName(destinationString));
    return spool;
}

// ---------------------------------------------------------------------------

TVtSpool::TVtSpool(std::string folder, uint64_t maxBytes, std::string shownName)
    : FFolder([&] {
          while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
          // Trailing slashes are trimmed so that FFolder + "/name" never doubles a slash; "/"
          // itself is kept as is.
          return std::move(folder);
      }()),
      FMaxBytes(maxBytes),
      FRollBytes(std::clamp<uint64_t>(maxBytes / 4, kMinRollBytes, kMaxRollBytes)),
      FShownName(MaskSecrets(shownName)) {
    std::lock_guard lock(FLock);
    // Whatever Open loads or drops, the byte count is published to the metrics when the
    // constructor leaves, even if it throws.
    TPublishOnExit publish{*this};
    Open();
}

void TVtSpool::PublishBytes() {
    const auto now = static_cast<int64_t>(FBytes);
    // Only the change since the last publish is added, so the shared counter sums the bytes of all
    // live spools.
    Metrics().SpoolBytes.fetch_add(now - FPublishedBytes, std::memory_order_relaxed);
    FPublishedBytes = now;
}

TVtSpool::~TVtSpool() {
    std::lock_guard lock(FLock);
    try {
        // Pending drop counts are logged, the read position is saved if records were removed since
        // the last save, and written data is flushed, in that order.
        NoteDropped(0, true);
        if (FUnsavedPops > 0 && FCount > 0) SaveState();
        SyncData();
    } catch (...) {
        // Nothing may escape a destructor; the next open copes with the rest.
    }
    FActive.Close();
    FReader.Close();
    FLockFile.Close();
    // Exactly what this spool added is taken back out of the shared counter.
    Metrics().SpoolBytes.fetch_sub(FPublishedBytes, std::memory_order_relaxed);
}

std::string TVtSpool::SegmentPath(uint64_t seq) const {
    char name[32];
    // Eight zero-padded digits, for example "/00000012.seg"; larger numbers simply grow longer.
    // SegmentNumber reads both forms back.
    std::snprintf(name, sizeof name, "/%08llu%s", static_cast<unsigned long long>(seq), kSegmentSuffix);
    return FFolder + name;
}

void TVtSpool::Open() {
    const std::string parent = ParentOf(FFolder);
    // The parent folder is made private when this creates it; an existing one is left as it is.
    if (!os::DirectoryExists(parent)) {
        os::CreateDirectories(ParentOf(parent));
        os::MakePrivateFolder(parent);
    }
    if (const std::string why = os::MakePrivateFolder(FFolder); !why.empty())
        throw EVtFileError(VtFormat(texts::SpoolFolderFailed, FFolder, why));

    // One spool per folder: a second one would interleave its records.
    const std::string lockPath = FFolder + "/" + kLockName;
    // A file that already exists is fine. Failure only counts when the lock file still does not
    // exist afterwards.
    if (os::CreateFileWhole(lockPath, "", 0600) == os::TCreateResult::Failed && !os::FileExists(lockPath))
        throw EVtFileError(VtFormat(texts::SpoolFolderFailed, FFolder, "cannot create its lock file"));
    int err = 0;
    if (FLockFile.OpenExisting(lockPath, true, err) != os::TLogFile::TOpenResult::Ok) {
        // EWOULDBLOCK means another spool holds the lock on this folder.
        if (err == EWOULDBLOCK) throw EVtFileError(VtFormat(texts::SpoolInUse, FFolder));
        throw EVtFileError(VtFormat(texts::SpoolFolderFailed, FFolder, os::ErrorText(err)));
    }

    const std::string destinationPath = FFolder + "/" + kDestinationName;
    const std::string destination = FShownName + "\n";
    std::string existing, error;
    // The destination file is rewritten only when missing or different. Failing to write it is
    // only a warning, since the spool works without it.
    if (os::ReadWholeFile(destinationPath, existing, error) != os::TReadResult::Ok || existing != destination) {
        try {
            os::WriteFileAtomic(destinationPath, destination, 0600, 0600);
        } catch (const EVtFileError& e) {
            VtLog(lmWarning, VtFormat(texts::SpoolDestinationFileFailed, FShownName, e.what()));
        }
    }

    uint64_t stateSeq = 0, stateOffset = 0;
    std::string state;
    switch (os::ReadWholeFile(FFolder + "/" + kStateName, state, error)) {
        case os::TReadResult::Ok:
            // A malformed state file is ignored. Each segment is then read from its start, which
            // redelivers records rather than losing any.
            if (!ParseState(state, stateSeq, stateOffset)) {
                VtLog(lmWarning, VtFormat(texts::SpoolStateUnreadable, FShownName, texts::SpoolStateMalformed));
                stateSeq = stateOffset = 0;
            }
            break;
        case os::TReadResult::NotFound:
            break;
        case os::TReadResult::Failed:
            VtLog(lmWarning, VtFormat(texts::SpoolStateUnreadable, FShownName, error));
            break;
    }

    std::vector<uint64_t> seqs;
    for (const std::string& name : os::ListFileNames(FFolder, "", kSegmentSuffix))
        if (const uint64_t n = SegmentNumber(name); n != 0) seqs.push_back(n);
    std::sort(seqs.begin(), seqs.end());

    // The next number starts past the state's segment too, so a new segment can never reuse the
    // number of a deleted one that the saved position still names.
    uint64_t maxSeq = stateSeq;
    for (size_t i = 0; i < seqs.size(); ++i) {
        const uint64_t seq = seqs[i];
        maxSeq = std::max(maxSeq, seq);
        // A segment older than the saved one was fully delivered before a crash stopped its
        // deletion.
        if (seq < stateSeq) {
            // Delivered; its removal was cut short.
            os::DeleteFile(SegmentPath(seq));
            continue;
        }
        // Only the last file in sort order may be called newest, so only its tail may be trimmed
        // as torn.
        LoadSegment(seq, i + 1 == seqs.size(), stateSeq, stateOffset);
    }
    FNextSeq = maxSeq + 1;
    // With nothing left, a stale position could not point anywhere, so the state file goes.
    if (FCount == 0) os::RemoveFile(FFolder + "/" + kStateName);
    os::SyncFolder(FFolder, err);

    // The bound may be smaller than when these records were written.
    uint64_t dropped = 0;
    // For example, records written under a 10 MiB bound and reopened under 4 MiB lose their oldest
    // entries until at most 4 MiB remain.
    while (FBytes > FMaxBytes && FCount > 0) {
        RemoveOldest();
        ++dropped;
    }
    if (dropped > 0) {
        FDropped += dropped;
        NoteDropped(dropped, true);
        if (FCount > 0) SaveState();
    }
}

void TVtSpool::LoadSegment(uint64_t seq, bool newest, uint64_t stateSeq, uint64_t stateOffset) {
    const std::string path = SegmentPath(seq);
    const std::string name = FileNameOf(path);
    const int64_t fileSize = os::FileSize(path);
    // A negative size means the file is gone or cannot be examined; it is then skipped without a
    // log.
    if (fileSize < 0) return;
    if (static_cast<uint64_t>(fileSize) > kMaxSegmentFile) {
        // An empty copy and keep = 0 make SetAside simply rename the file.
        SetAside(path, {}, 0, VtFormat(texts::SpoolTooLarge, static_cast<long long>(fileSize)));
        return;
    }
    std::string bytes, error;
    if (os::ReadWholeFile(path, bytes, error) != os::TReadResult::Ok) {
        VtLog(lmError, VtFormat(texts::SpoolSegmentUnreadable, FShownName, name, error));
        // Never appended to again, and numbered past by new segments.
        return;
    }
    const TVtSpoolScan scan = ScanSpoolSegment(bytes, newest);
    if (scan.End == TVtSpoolScan::Torn) {
        int err = 0;
        // Bytes past ValidEnd are the torn tail. Truncating keeps the file's good records at their
        // offsets.
        const auto cut = static_cast<long long>(bytes.size() - scan.ValidEnd);
        if (os::TruncateFile(path, static_cast<int64_t>(scan.ValidEnd), err)) {
            VtLog(lmWarning, VtFormat(texts::SpoolTornRecord, FShownName, name, cut));
        } else {
            // Left as it is, it would look corrupt once another segment
            // follows it: set it aside now, keeping its good records.
            SetAside(path, bytes, scan.ValidEnd, scan.Problem);
        }
    } else if (scan.End == TVtSpoolScan::Corrupt) {
        SetAside(path, bytes, scan.ValidEnd, scan.Problem);
    }

    size_t first = 0;
    // An offset at or below the header means no record of this segment was removed yet, so reading
    // starts at its first record.
    if (seq == stateSeq && stateOffset > kHeaderSize) {
        if (stateOffset == scan.ValidEnd) {
            // The position equals the end of the good records, so every record in the segment was
            // delivered.
            first = scan.Records.size();
        } else {
            const auto at = std::find_if(scan.Records.begin(), scan.Records.end(),
                                         [&](const TVtSpoolScan::TRecord& r) { return r.Offset == stateOffset; });
            if (at != scan.Records.end()) {
                first = static_cast<size_t>(at - scan.Records.begin());
            } else {
                // Delivering its records again is better than guessing.
                VtLog(lmWarning, VtFormat(texts::SpoolStateUnreadable, FShownName,
                                          VtFormat(texts::SpoolStateNotRecord,
                                                   static_cast<unsigned long long>(stateOffset), name)));
            }
        }
    }
    // A segment with nothing left to deliver is deleted, including an empty newest one. A segment
    // already renamed aside no longer exists under this path.
    if (first == scan.Records.size()) {
        if (os::FileExists(path)) os::DeleteFile(path);
        return;
    }
    TSegment segment;
    segment.Seq = seq;
    // Head is the offset of the first undelivered record and End the end of the good data, where
    // new records could follow.
    segment.Head = scan.Records[first].Offset;
    segment.End = scan.ValidEnd;
    for (size_t i = first; i < scan.Records.size(); ++i) {
        segment.Sizes.push_back(scan.Records[i].Size);
        FBytes += scan.Records[i].Size;
        ++FCount;
    }
    FSegments.push_back(std::move(segment));
}

void TVtSpool::SetAside(const std::string& path, const std::string& bytes, uint64_t keep,
                        const std::string& problem) {
    const std::string name = FileNameOf(path);
    std::string aside = path + kCorruptSuffix;
    // The first free name of "x.seg.corrupt", "x.seg.corrupt.2", and so on is taken, with the
    // search stopping at .9999.
    for (int n = 2; os::PathExists(aside) && n < 10000; ++n) aside = path + kCorruptSuffix + "." + std::to_string(n);
    std::string failure;
    // Without good records, the whole file is renamed, with no copy made.
    if (keep <= kHeaderSize) {
        int err = 0;
        if (!os::RenameFile(path, aside, err)) failure = os::ErrorText(err);
    } else if (os::CreateFileWhole(aside, bytes, 0600) != os::TCreateResult::Created) {
        failure = "cannot write " + FileNameOf(aside);
    } else {
        // The copy keeps everything; the segment keeps its good records, whose
        // offsets (and so the saved read position) stay as they were.
        try {
            os::WriteFileAtomic(path, std::string_view(bytes).substr(0, keep), 0600, 0600);
        } catch (const EVtFileError& e) {
            failure = e.what();
        }
    }
    if (!failure.empty()) {
        VtLog(lmError, VtFormat(texts::SpoolSetAsideFailed, FShownName, name, failure));
        return;
    }
    // The log line mentions kept records only when the segment kept some.
    const std::string kept = keep > kHeaderSize ? std::string(texts::SpoolCorruptKept) : std::string();
    VtLog(lmError, VtFormat(texts::SpoolCorruptSegment, FShownName, name, problem, FileNameOf(aside), kept));
}

// Precondition: at least one record is indexed. FHeadOrdinal counts every record ever removed from
// the head, which PopFront compares with the ordinal it handed out.
void TVtSpool::RemoveOldest() {
    TSegment& front = FSegments.front();
    const uint32_t size = front.Sizes.front();
    front.Sizes.pop_front();
    front.Head += size;
    FBytes -= size;
    --FCount;
    ++FHeadOrdinal;
    ++FUnsavedPops;
    if (front.Sizes.empty()) FinishFrontSegment();
}

void TVtSpool::FinishFrontSegment() {
    // Open handles to the segment are closed before it is deleted, and the active marker is
    // cleared so Append starts a new segment.
    const uint64_t seq = FSegments.front().Seq;
    if (seq == FActiveSeq) {
        FActive.Close();
        FActiveSeq = 0;
        FUnsynced = false;
    }
    if (seq == FReaderSeq) {
        FReader.Close();
        FReaderSeq = 0;
    }
    os::DeleteFile(SegmentPath(seq));
    FSegments.pop_front();
    // A saved position naming this segment (or an older one) now means the
    // start of the next one, where no record has been removed yet.
    FUnsavedPops = 0;
    if (FCount == 0) {
        // Nothing is left: an empty segment behind it goes too.
        while (!FSegments.empty()) {
            if (FSegments.front().Seq == FActiveSeq) {
                FActive.Close();
                FActiveSeq = 0;
                FUnsynced = false;
            }
            os::DeleteFile(SegmentPath(FSegments.front().Seq));
            FSegments.pop_front();
        }
        os::RemoveFile(FFolder + "/" + kStateName);
    }
    int err = 0;
    // The folder sync makes the deletions durable, so a crash does not bring back an
    // already-delivered segment.
    os::SyncFolder(FFolder, err);
}

void TVtSpool::NewSegment() {
    if (FActiveSeq != 0) {
        // The previous active segment is flushed and closed before the next one takes its place.
        SyncData();
        FActive.Close();
        FActiveSeq = 0;
    }
    const uint64_t seq = FNextSeq++;
    const std::string path = SegmentPath(seq);
    // The file is created holding only the magic header. Syncing the folder makes the new name
    // durable before records are written into it.
    if (os::CreateFileWhole(path, VtSpoolSegmentMagic, 0600) != os::TCreateResult::Created)
        throw EVtFileError(VtFormat(texts::SpoolWriteFailed, FShownName, "cannot create " + FileNameOf(path)));
    int err = 0;
    os::SyncFolder(FFolder, err);
    if (FActive.OpenExisting(path, false, err) != os::TLogFile::TOpenResult::Ok) {
        // A file that cannot be opened for appending is removed, so no empty segment is left
        // behind; it was never added to the index.
        os::DeleteFile(path);
        throw EVtFileError(VtFormat(texts::SpoolWriteFailed, FShownName, os::ErrorText(err)));
    }
    FActiveSeq = seq;
    TSegment segment;
    segment.Seq = seq;
    segment.Head = segment.End = kHeaderSize;
    FSegments.push_back(std::move(segment));
}

void TVtSpool::SyncData() {
    // Nothing is flushed unless there is an active segment with writes since its last sync.
    if (FActiveSeq == 0 || !FUnsynced) return;
    int err = 0;
    if (!FActive.Sync(err)) VtLog(lmError, VtFormat(texts::SpoolSyncFailed, FShownName, os::ErrorText(err)));
    // The flag is cleared even when the sync failed, so the error is logged once rather than on
    // every call.
    FUnsynced = false;
    FLastSyncMs = VtNowUnixMs();
}

void TVtSpool::SaveState() {
    if (FSegments.empty()) return;
    // The data the position refers to reaches the disk first.
    SyncData();
    const TSegment& front = FSegments.front();
    // The position is "front segment number, offset of its first undelivered record", in the form
    // ParseState reads.
    const std::string text = VtFormat("%llu %llu\n", static_cast<unsigned long long>(front.Seq),
                                      static_cast<unsigned long long>(front.Head));
    try {
        os::WriteFileAtomic(FFolder + "/" + kStateName, text, 0600, 0600);
        FUnsavedPops = 0;
    } catch (const EVtFileError& e) {
        VtLog(lmError, VtFormat(texts::SpoolStateWriteFailed, FShownName, e.what()));
    }
    // The time is updated even after a failed write. FUnsavedPops stays set, so MaybeSave retries
    // at most once per second.
    FLastSaveMs = VtNowUnixMs();
}

void TVtSpool::NoteDropped(uint64_t n, bool force) {
    const int64_t now = VtNowUnixMs();
    if (n > 0) {
        // A call with n > 0 starts or continues a spell of drops, and a call with zero ends it.
        // Append passes its count every time, so an append that drops nothing ends the spell.
        if (!FDropSpell) FSpellStartMs = now;
        FDropSpell = true;
        FDropsToLog += n;
    } else {
        FDropSpell = false;
    }
    if (FDropsToLog == 0) return;
    // The comparisons with `now <` treat a clock that went backwards as time elapsed. For example,
    // with drops on every append, the first warning comes 10 s into the spell and then every 10 s;
    // force logs at once.
    const bool rateOk = !FDropLogged || now - FLastDropLogMs >= kDropLogEveryMs || now < FLastDropLogMs;
    // A spell is logged when it ends, or every 10 s while it lasts.
    const bool due = !FDropSpell || now - FSpellStartMs >= kDropLogEveryMs || now < FSpellStartMs;
    if (!force && !(rateOk && due)) return;
    VtLog(lmWarning, VtFormat(texts::SpoolFull, FShownName, ClampInt(FDropsToLog)));
    FDropsToLog = 0;
    FDropLogged = true;
    FLastDropLogMs = now;
    if (FDropSpell) FSpellStartMs = now;
}

void TVtSpool::MaybeSave() {
    if (FCount == 0 || FUnsavedPops == 0) return;
    const int64_t now = VtNowUnixMs();
    // For example, the 256th pop saves at once, while a single pop is saved on the next call after
    // one second has passed.
    if (FUnsavedPops >= kSaveEveryPops || now - FLastSaveMs >= kSaveEveryMs || now < FLastSaveMs) SaveState();
}

void TVtSpool::Append(const TVantrelMessage& msg) {
    // Encoding happens before the lock is taken. A message too large to encode throws without
    // touching the spool.
    const std::string record = EncodeSpoolRecord(msg);
    std::lock_guard lock(FLock);
    TPublishOnExit publish{*this};
    // A record larger than the whole bound could never fit, so it is counted as dropped and the
    // existing records are kept.
    if (record.size() > FMaxBytes) {
        ++FDropped;
        NoteDropped(1, false);
        return;
    }
    uint64_t dropped = 0;
    // The oldest records are evicted until the new one fits. For example, with a 100-byte bound,
    // 90 bytes held and a 30-byte record, eviction continues until at most 70 bytes remain.
    while (FCount > 0 && FBytes + record.size() > FMaxBytes) {
        RemoveOldest();
        ++dropped;
    }
    FDropped += dropped;
    NoteDropped(dropped, false);
    MaybeSave();

    // A new segment starts when none is active or the active one's data has reached the roll size.
    // A segment may exceed it by one record, which kMaxSegmentFile allows.
    if (FActiveSeq == 0 || FSegments.back().End - kHeaderSize >= FRollBytes) NewSegment();
    TSegment& segment = FSegments.back();
    int err = 0;
    if (FActive.Write(record.data(), record.size(), err) != record.size()) {
        // Nothing of the record may stay: cut it off, or leave the segment
        // behind so that the piece ends up in a segment that is set aside.
        int cutErr = 0;
        // If truncating fails, dropping the active segment makes the next append start a new one.
        // The piece left behind then ends up in a non-newest segment, which Open sets aside.
        if (!FActive.Truncate(static_cast<int64_t>(segment.End), cutErr)) {
            FActive.Close();
            FActiveSeq = 0;
        }
        throw EVtFileError(VtFormat(texts::SpoolWriteFailed, FShownName, os::ErrorText(err)));
    }
    segment.End += record.size();
    segment.Sizes.push_back(static_cast<uint32_t>(record.size()));
    ++FCount;
    FBytes += record.size();
    FUnsynced = true;
    const int64_t now = VtNowUnixMs();
    // Data is flushed at most once per second; in between, written records wait in the system's
    // cache.
    if (now - FLastSyncMs >= kSyncEveryMs || now < FLastSyncMs) SyncData();
}

bool TVtSpool::ReadFront(std::string& payload, std::string& problem) {
    const TSegment& front = FSegments.front();
    return ReadRecord(front.Seq, front.Head, front.Sizes.front(), payload, problem);
}

bool TVtSpool::ReadRecord(uint64_t seq, uint64_t offset, uint32_t size, std::string& payload, std::string& problem) {
    // One reader handle is kept open and reused while reads stay in the same segment.
    if (FReaderSeq != seq) {
        FReader.Close();
        FReaderSeq = 0;
        int err = 0;
        if (!FReader.Open(SegmentPath(seq), err)) {
            problem = os::ErrorText(err);
            return false;
        }
        FReaderSeq = seq;
    }
    std::string record(size, '\0');
    size_t got = 0;
    if (FReader.Seek(offset)) {
        // Short reads are retried until the record is complete; a read of zero bytes or an error
        // ends the loop.
        while (got < size) {
            int err = 0;
            const int64_t n = FReader.Read(record.data() + got, size - got, err);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
    }
    const auto at = static_cast<unsigned long long>(offset);
    if (got < size) {
        problem = VtFormat(texts::SpoolRecordCut, at);
        return false;
    }
    const std::string_view body(record.data() + VtSpoolRecordHeaderSize, size - VtSpoolRecordHeaderSize);
    // The record is checked again because the file may have changed on disk since Open scanned it.
    if (GetLE32(record.data()) != body.size()) {
        problem = VtFormat(texts::SpoolBadLength, GetLE32(record.data()), at);
        return false;
    }
    if (RecordCrc(record.data(), body) != GetLE32(record.data() + 4)) {
        problem = VtFormat(texts::SpoolBadChecksum, at);
        return false;
    }
    payload.assign(body);
    return true;
}

void TVtSpool::DropFrontSegmentAsCorrupt(const std::string& problem) {
    TSegment& front = FSegments.front();
    const std::string path = SegmentPath(front.Seq);
    if (front.Seq == FActiveSeq) {
        FActive.Close();
        FActiveSeq = 0;
        FUnsynced = false;
    }
    if (front.Seq == FReaderSeq) {
        FReader.Close();
        FReaderSeq = 0;
    }
    // Every remaining record of the segment is lost together. FHeadOrdinal jumps by the same
    // count, so a handed-out ordinal below it is known to be gone.
    const auto lost = static_cast<uint64_t>(front.Sizes.size());
    for (const uint32_t size : front.Sizes) FBytes -= size;
    FCount -= lost;
    FHeadOrdinal += lost;
    FSegments.pop_front();
    FUnsavedPops = 0;

    std::string aside = path + kCorruptSuffix;
    for (int n = 2; os::PathExists(aside) && n < 10000; ++n) aside = path + kCorruptSuffix + "." + std::to_string(n);
    int err = 0;
    if (!os::RenameFile(path, aside, err)) {
        VtLog(lmError, VtFormat(texts::SpoolSetAsideFailed, FShownName, FileNameOf(path), os::ErrorText(err)));
        // Not delivered again either way: the segment is out of the index.
        os::DeleteFile(path);
    } else {
        VtLog(lmError, VtFormat(texts::SpoolCorruptSegment, FShownName, FileNameOf(path), problem, FileNameOf(aside),
                                VtFormat(texts::SpoolCorruptLost, static_cast<long long>(lost))));
    }
    if (FCount == 0) os::RemoveFile(FFolder + "/" + kStateName);
    os::SyncFolder(FFolder, err);
}

std::unique_ptr<TVantrelMessage> TVtSpool::Front() {
    std::lock_guard lock(FLock);
    return FrontLocked();
}

std::unique_ptr<TVantrelMessage> TVtSpool::FrontLocked() {
    while (FCount > 0) {
        std::string payload, problem;
        // A record that cannot be read condemns its whole segment, since the offsets after it can
        // no longer be trusted; reading then moves on to the next segment.
        if (!ReadFront(payload, problem)) {
            DropFrontSegmentAsCorrupt(problem);
            continue;
        }
        try {
            auto msg = std::make_unique<TVantrelMessage>(DecodeSpoolPayload(payload));
            // The head's ordinal is remembered so that PopFront can tell whether this very record
            // is still the head.
            FHandedOut = FHeadOrdinal;
            return msg;
        } catch (const EVtError& e) {
            VtLog(lmError, VtFormat(texts::SpoolUndecodable, FShownName, FileNameOf(SegmentPath(FSegments.front().Seq)),
                                    e.what()));
            // A record that passed its CRC but does not decode is dropped alone, and the next one
            // is tried.
            RemoveOldest();
            MaybeSave();
        }
    }
    return nullptr;
}

void TVtSpool::PopFront() {
    std::lock_guard lock(FLock);
    TPublishOnExit publish{*this};
    const uint64_t handedOut = FHandedOut;
    FHandedOut = kNoRecord;
    if (FCount == 0) return;
    // The message the caller delivered was dropped for room meanwhile: the
    // oldest one now is another, not delivered yet.
    if (handedOut != kNoRecord && handedOut < FHeadOrdinal) return;
    RemoveOldest();
    MaybeSave();
}

std::vector<std::unique_ptr<TVantrelMessage>> TVtSpool::FrontBatch(size_t n) {
    std::vector<std::unique_ptr<TVantrelMessage>> out;
    if (n == 0) return out;
    std::lock_guard lock(FLock);
    // The first goes the way of Front, which sets aside what cannot be read.
    std::unique_ptr<TVantrelMessage> first = FrontLocked();
    if (!first) return out;
    out.push_back(std::move(first));
    for (const TSegment& seg : FSegments) {
        uint64_t offset = seg.Head;
        for (const uint32_t size : seg.Sizes) {
            // The head record of the front segment came from FrontLocked already, so it is skipped
            // here.
            const bool isFirst = &seg == &FSegments.front() && offset == seg.Head;
            if (!isFirst) {
                if (out.size() >= n) return out;
                std::string payload, problem;
                // The batch stops at the first unreadable or undecodable record. That record is
                // left for a later FrontLocked, which sets it aside.
                if (!ReadRecord(seg.Seq, offset, size, payload, problem)) return out;
                try {
                    out.push_back(std::make_unique<TVantrelMessage>(DecodeSpoolPayload(payload)));
                } catch (const EVtError&) {
                    return out;
                }
            }
            offset += size;
        }
    }
    return out;
}

void TVtSpool::PopFront(size_t n) {
    std::lock_guard lock(FLock);
    TPublishOnExit publish{*this};
    const uint64_t handedOut = FHandedOut;
    FHandedOut = kNoRecord;
    // A batch pop without a prior FrontBatch/Front removes nothing.
    if (handedOut == kNoRecord || n == 0) return;
    // Those of the batch dropped for room meanwhile are gone already.
    const uint64_t end = handedOut + n;
    while (FCount > 0 && FHeadOrdinal < end) RemoveOldest();
    MaybeSave();
}

bool TVtSpool::Empty() {
    std::lock_guard lock(FLock);
    return FCount == 0;
}

uint64_t TVtSpool::Count() {
    std::lock_guard lock(FLock);
    return FCount;
}

uint64_t TVtSpool::Bytes() {
    std::lock_guard lock(FLock);
    return FBytes;
}

uint64_t TVtSpool::Dropped() {
    std::lock_guard lock(FLock);
    return FDropped;
}

void TVtSpool::Sync() {
    std::lock_guard lock(FLock);
    // The same steps as the destructor: pending drop counts are logged, the read position is saved
    // and written data is flushed, with the files left open.
    NoteDropped(0, true);
    if (FUnsavedPops > 0 && FCount > 0) SaveState();
    SyncData();
}

}  // namespace vt
