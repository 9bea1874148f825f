#pragma once
// The on-disk spool of a forwarding destination: messages that could not be
// delivered yet, kept in order across restarts of the dispatcher until the
// remote side has answered them.
//
// Layout of a spool folder (mode 0700; every file in it mode 0600):
//   00000001.seg ...  segments, appended to and never rewritten: an 8-byte
//                     header "VtSpool" + version byte 1, then records, each
//                     a 32-bit little-endian payload length, a 32-bit
//                     little-endian CRC-32 of the length's 4 bytes and the
//                     payload, and the payload: a ".vtl" record (format
//                     code, length, the message's transport packet).
//                     A new segment begins once one holds about a quarter
//                     of the size bound (4 KiB to 4 MiB), and after each open.
//   state             "<segment number> <offset>\n": where the oldest live
//                     record lies. Segments with a lower number, and the
//                     records before the offset, are delivered. Without the
//                     file (or with one naming a removed segment) delivery
//                     begins at the oldest segment there is.
//   destination       the destination string (secrets masked), for operators.
//   lock              held (advisory lock) while a spool has the folder open.
//   *.seg.corrupt     segments set aside because a record in them failed its
//                     checksum; kept for the operator, never read again.
//
// What a crash can do. Duplicates: yes; loss: no; garbage: never.
//   - The read position is saved in batches (every 256 removals, or when a
//     second has passed at a removal, or by Sync and the destructor); a
//     crash before a save delivers the records removed since once more.
//   - A delivered segment is removed as soon as its last record goes; a
//     saved position naming it afterwards simply means its successor.
//   - A crash of the process in the middle of an Append leaves a record cut
//     short at the end of the newest segment: it is dropped (and logged) at
//     the next open; everything before it stays. Records that Append has
//     returned from are in the kernel's hands and survive a crash of the
//     process (kill -9). A crash of the machine can lose the records
//     appended since the last flush to the disk; the data is flushed when a
//     second has passed at an Append, when a segment is full, before any
//     saved position refers to it, and by Sync and the destructor.
//   - Every record is checked against its checksum when a spool is opened
//     and again when it is read: a record that fails is never delivered. A
//     segment holding one is copied aside (".seg.corrupt") and logged; the
//     records before the bad one stay for delivery, later segments too.
//
// Size bound: the live records (length and checksum fields included) never
// take more than `maxBytes`; to make room, Append drops the oldest records.
// The files may take up to one segment more: the delivered part of the
// oldest segment stays until the whole segment is delivered.
// Each spell of dropping is logged once with the number of records dropped
// ("Destination %s dropped %d messages: its spool is full"), at most one
// line every 10 s; a spell that lasts longer is logged every 10 s.
//
// Thread safety: every member function may be called from any thread; one
// mutex inside orders them.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "codec/VtlRecord.h"
#include "core/VantrelMessage.h"
#include "platform/VtOs.h"
#include "platform/VtOsLogFile.h"

namespace vt {

// The bytes that begin every segment.
inline constexpr std::string_view VtSpoolSegmentMagic{"VtSpool\x01", 8};
// Length and checksum fields of a record.
inline constexpr size_t VtSpoolRecordHeaderSize = 8;
// No record's payload is longer: a larger length is corrupt.
inline constexpr uint32_t VtSpoolMaxPayload = VtlMaxRecordSize + VtlRecordHeaderSize;

// The records found in a segment's bytes.
struct TVtSpoolScan {
    enum TEnd {
        Clean,    // whole records up to the end
        Torn,     // the last record is cut short: what a crash leaves
        Corrupt,  // a record fails its checks with more behind it, or a bad header
    };
    struct TRecord {
        uint64_t Offset = 0;  // of its length field
        uint32_t Size = 0;    // of the whole record, fields included
    };
    std::vector<TRecord> Records;  // the good ones, in order
    uint64_t ValidEnd = 0;         // end of the last good record (or of the header)
    TEnd End = Clean;
    std::string Problem;  // what is wrong, for the log
};

// Checks a segment's bytes. In the newest segment (`newest`) a bad record
// that reaches the end of the bytes counts as torn; anywhere else, as
// corrupt. Never allocates more than the records it finds.
TVtSpoolScan ScanSpoolSegment(std::string_view bytes, bool newest);

// The record (fields and payload) holding a message; EVtError when the
// message cannot be encoded.
std::string EncodeSpoolRecord(const TVantrelMessage& msg);
// The payload's message; EVtDecodeError (or the message's own errors) when it
// holds none.
TVantrelMessage DecodeSpoolPayload(std::string_view payload);

// The folder of a destination's spool: GetUserDataFolder() + "spool/" + a
// name made of the destination string's letters and digits (at most 40, the
// others as "_") and a hash of the whole string, so that it is one folder
// right below "spool/" whatever the string holds. Creates "spool/" (mode
// 0700) when missing. Ends without "/".
std::string SpoolFolderFor(std::string_view destinationString);
// The folder's name alone (no file system access).
std::string SpoolFolderName(std::string_view destinationString);
// FNV-1a, 64 bits: stable across runs, builds and machines.
uint64_t StableHash64(std::string_view bytes);

class TVtSpool {
public:
    // Opens the spool in `folder` (created with mode 0700 when missing),
    // reads its segments, checks every record, and logs what it dropped or
    // set aside. `shownName` is the destination string, for the log lines and
    // the "destination" file (secrets are masked). `maxBytes` bounds the live
    // records; an existing spool larger than that loses its oldest records.
    // Throws EVtFileError when the folder cannot be made or used, or another
    // spool holds it open.
    TVtSpool(std::string folder, uint64_t maxBytes, std::string shownName);
    // Saves the read position and flushes everything to the disk.
    ~TVtSpool();
    TVtSpool(const TVtSpool&) = delete;
    TVtSpool& operator=(const TVtSpool&) = delete;

    // Adds the message after the newest record, dropping the oldest ones when
    // it would not fit otherwise (a message larger than the whole bound is
    // dropped itself). Throws EVtFileError when it cannot be written; the
    // spool then holds what it held before, less any records dropped for room.
    void Append(const TVantrelMessage& msg);
    // A copy of the oldest message; nullptr when the spool is empty. A record
    // that cannot be read or decoded is logged and skipped.
    std::unique_ptr<TVantrelMessage> Front();
    // Removes the oldest message for good: it has been delivered. When the
    // message that the last Front returned was dropped for room since, this
    // does nothing, so that a message never goes undelivered.
    void PopFront();
    // Copies of up to `n` oldest messages, oldest first (fewer when the spool
    // holds fewer, or a record after the first cannot be read: the next call
    // deals with it as Front does). Empty when the spool is empty.
    std::vector<std::unique_ptr<TVantrelMessage>> FrontBatch(size_t n);
    // Removes the oldest `n` messages that the last FrontBatch returned: they
    // have been delivered. Those of them dropped for room since are not
    // removed twice, so that no other message goes undelivered.
    void PopFront(size_t n);

    bool Empty();
    uint64_t Count();
    // Bytes of the live records on the disk (length and checksum included).
    uint64_t Bytes();
    // Records dropped for room since the spool was opened.
    uint64_t Dropped();

    // Flushes the records to the disk, saves the read position and logs any
    // drops not logged yet: for a shutdown, or a quiet moment.
    void Sync();

    const std::string& Folder() const { return FFolder; }

private:
    struct TSegment {
        uint64_t Seq = 0;
        uint64_t Head = 0;  // offset of the oldest live record
        uint64_t End = 0;   // offset after the newest record
        std::deque<uint32_t> Sizes;  // of the live records, oldest first
    };

    std::string SegmentPath(uint64_t seq) const;
    void Open();
    void LoadSegment(uint64_t seq, bool newest, uint64_t stateSeq, uint64_t stateOffset);
    void SetAside(const std::string& path, const std::string& bytes, uint64_t keep, const std::string& problem);
    void RemoveOldest();
    void FinishFrontSegment();
    void NewSegment();
    void SyncData();
    void SaveState();
    // Counts `n` more drops (0: a message fitted, the spell of dropping is
    // over) and logs them when due, or at once with `force`.
    void NoteDropped(uint64_t n, bool force);
    void MaybeSave();
    void DropFrontSegmentAsCorrupt(const std::string& problem);
    bool ReadFront(std::string& payload, std::string& problem);
    std::unique_ptr<TVantrelMessage> FrontLocked();
    // Reads the record of `size` bytes at `offset` of segment `seq` through
    // FReader; false with `problem` when it cannot be read or fails its checks.
    bool ReadRecord(uint64_t seq, uint64_t offset, uint32_t size, std::string& payload, std::string& problem);

    const std::string FFolder;
    const uint64_t FMaxBytes;
    const uint64_t FRollBytes;
    const std::string FShownName;

    std::mutex FLock;
    os::TLogFile FLockFile;
    std::deque<TSegment> FSegments;
    os::TLogFile FActive;  // the newest segment, while this spool appends to it
    uint64_t FActiveSeq = 0;
    os::TReadOnlyFile FReader;  // the oldest segment
    uint64_t FReaderSeq = 0;
    uint64_t FNextSeq = 1;
    uint64_t FCount = 0;
    uint64_t FBytes = 0;
    // What FBytes was when the process-wide spool gauge was last told.
    int64_t FPublishedBytes = 0;
    // Brings the gauge up to FBytes (under FLock); a scope guard does it on
    // every way out of a method that changes the records.
    void PublishBytes();
    struct TPublishOnExit {
        TVtSpool& Spool;
        ~TPublishOnExit() { Spool.PublishBytes(); }
    };
    uint64_t FDropped = 0;
    // Numbers of records since the open: the oldest live one, and the one the
    // last Front returned (none: ~0).
    uint64_t FHeadOrdinal = 0;
    uint64_t FHandedOut = ~uint64_t{0};
    bool FUnsynced = false;
    int64_t FLastSyncMs = 0;
    uint64_t FUnsavedPops = 0;
    int64_t FLastSaveMs = 0;
    // Drops not logged yet, whether a spell of dropping goes on, and when the
    // last line was logged.
    uint64_t FDropsToLog = 0;
    bool FDropSpell = false;
    int64_t FSpellStartMs = 0;
    int64_t FLastDropLogMs = 0;
    bool FDropLogged = false;
};

}  // namespace vt
