#pragma once
// The file work under the File destination.
//
// TVtLogFileWriter is one log file: opening it for appending (creating it in
// an existing folder, trying again while another writer holds it), the write
// lock, writing, and what becomes of a record that a write tore.
//
// TVtSharedLogFile is the one writer of a log path, shared by every binding
// (File destination) of that path: every instance of an application
// registers its own dispatch ID with the same destination string, so several
// bindings writing one file is the normal case. The writer owns the open
// file, the records gathered for it (KeepOpen), its size and its part
// number, so that rotation decides from what is really in the file whichever
// binding writes, and KeepOpen gives the same files as opening the file for
// every message. Failures are reported to the dispatcher log here; the
// destination decides what to write and how its files are named.
//
// Used from one thread at a time: the dispatch thread while it runs (before
// it starts and after it ends, the thread that loads or frees the bindings).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/VtOsLogFile.h"

namespace vt {

// Log file names: the extension is that of the final path component.
std::string LogFileNameWithoutExtension(std::string_view path);
// The name with its extension replaced by `ext` (".vtl", "_Incomplete.vtl").
std::string ChangeLogFileExtension(std::string_view path, std::string_view ext);
// The folder of a file name: "" when the name has none, "/" for the root.
std::string LogFileFolder(std::string_view name);

// How the binding that writes names its files.
struct TVtLogFileNaming {
    std::string_view Base;  // the path without extension, with "_" and the date for LogByDate
    int32_t MaxSize = 0;    // part size in KiB; parts only when greater than 1
    int32_t MaxParts = 0;   // the highest part; 0: no limit
};

// "<base>_<part>.vtl", the part zero-padded to as many digits as maxParts
// has (4 without a limit); larger numbers are written in full.
std::string LogFilePartName(std::string_view base, int32_t part, int32_t maxParts);
// The part to write now, from the parts in the folder; shifts the parts down
// when the last allowed one is full.
int32_t CurrentLogFilePart(const TVtLogFileNaming& naming);
// Given the last part and its size in bytes, the part to write; shifts the
// parts down when the last allowed one is full.
int32_t NextLogFilePart(const TVtLogFileNaming& naming, int32_t part, int64_t size);
// The file the next record goes to, looking at the folder for parts.
std::string CurrentLogFileName(const TVtLogFileNaming& naming);

class TVtLogFileWriter {
public:
    // Opens `name` for appending, creating it when it does not exist; with
    // `lock`, also takes the write lock. A file is only created in a folder
    // that exists. A file that exists but cannot be opened (mostly another
    // writer holding the lock) is tried 5 times. Failures are reported; false
    // then, and nothing is open.
    bool Open(const std::string& name, bool lock);
    bool IsOpen() const { return FFile.IsOpen(); }
    // The file opened last (or tried).
    const std::string& FileName() const { return FFileName; }
    void Close();

    // Takes the write lock of the open file, trying 5 times as Open does.
    bool Lock();
    void Unlock() { FFile.Unlock(); }
    // Moves to the end of the file; its size, or -1.
    int64_t SeekToEnd();
    // Whether the name opened still leads to the open file.
    bool IsStillAtItsName() const { return FFile.IsFileAt(FFileName); }

    // Appends the bytes with one write call (the file is open for appending,
    // so they land at its end without a seek). Returns how many reached the
    // file; when that is fewer, `err` says why, and WriteFailed must follow.
    size_t Write(std::string_view bytes, int& err);
    // After a write that did not take all bytes: the file ends in
    // `partialBytes` bytes of a torn record. Cuts them off, so that the file
    // holds whole records only. When that fails, reports the incomplete file
    // and sets it aside as "<name>_Incomplete.vtl" (closing it), so that
    // writing goes on in a new file.
    void WriteFailed(size_t partialBytes);

private:
    void SetAside(int64_t keepBytes);
    bool OpenedAPipe();

    os::TLogFile FFile;
    std::string FFileName;
    // The name last found to be no pipe, and when.
    std::string FNoPipeName;
    int64_t FNoPipeAtMs = 0;
};

class TVtSharedLogFile {
public:
    explicit TVtSharedLogFile(std::string key);
    // Writes what has gathered and closes the file.
    ~TVtSharedLogFile();
    TVtSharedLogFile(const TVtSharedLogFile&) = delete;
    TVtSharedLogFile& operator=(const TVtSharedLogFile&) = delete;

    const std::string& Key() const { return FKey; }
    // The file written last, or being written.
    const std::string& FileName() const { return FFile.FileName(); }
    bool IsOpen() const { return FFile.IsOpen(); }

    // One record the default way: writes what has gathered and closes the
    // file, then opens the file that `naming` gives now (looking at the
    // folder), appends the record under the write lock and closes it again.
    void WriteOnce(const TVtLogFileNaming& naming, std::string_view record);

    // KeepOpen: the buffer the next record is to be appended to, with the
    // file for it open; nullptr when no file could be opened (the record is
    // lost; reported). Call KeptAppended with the record's size after.
    std::string* KeptBatch(const TVtLogFileNaming& naming);
    void KeptAppended(size_t recordBytes);

    // Writes what has gathered (KeepOpen); the file stays open.
    void Flush();
    // The dispatcher has run out of work: writes what has gathered, and the
    // next record, after this idle spell, first makes sure the file still
    // has its name.
    void QueueEmptied();
    void FlushAndClose();

    // When the kept file was last opened or written (a count, not a time).
    uint64_t LastUse() const { return FLastUse.load(std::memory_order_relaxed); }

private:
    bool OpenKept(const std::string& name);
    // Closes the file; what has gathered stays for the file's name.
    void CloseFile();
    // The file is given up when its name no longer leads to it (moved or
    // removed by another program): what has gathered, and what follows, goes
    // to the file of that name. Looked at before gathered records are
    // written: always for the first write after the dispatcher was idle
    // (another program acts mostly then), otherwise at most once a second,
    // so that a steady stream costs one look a second.
    void CheckStillAtItsName();
    // Counts how a write of `bytes` went (`written` of them reached the file,
    // `err` why not all): reports the first failure of a spell and the first
    // success after it, and leaves no torn record behind. Returns how many of
    // the bytes are in the file as whole records.
    size_t WriteDone(std::string_view bytes, size_t written, int err);

    std::string FKey;
    TVtLogFileWriter FFile;
    // KeepOpen: records not yet written, the size of the open file with them,
    // and which part the open file is.
    std::string FBatch;
    int64_t FFileSize = 0;
    bool FOpenIsPart = false;
    std::string FOpenBase;
    int32_t FOpenMaxParts = 0;
    int32_t FPart = 0;
    std::string FScratch;
    // When the name of the open file was last looked at (clock milliseconds),
    // and whether the dispatcher was idle since.
    int64_t FCheckedAtMs = 0;
    bool FIdle = false;
    // Kept open: in the list of kept files, and when last used (for closing
    // the least recently used one when too many are open).
    bool FKept = false;
    std::atomic<uint64_t> FLastUse{0};
    // A spell of failing writes: reported once; messages lost meanwhile.
    bool FWriteFailing = false;
    int64_t FLostMessages = 0;
};

// The writer of log files whose names derive from `key` (the path without
// its extension): the one that exists, or a new one. It lives as long as a
// binding holds it.
std::shared_ptr<TVtSharedLogFile> AcquireSharedLogFile(const std::string& key);

// At most this many log files are kept open at once; opening one more closes
// the least recently used one first (it is opened again when written to). The
// usual limit of open files of a process is 1024, and the dispatcher needs
// descriptors for its connections too; a machine rarely has more than a few
// dozen applications logging to files at the same time, so kept files stay
// open in the normal case and never crowd out connections.
inline constexpr size_t VtMaxKeptLogFiles = 64;
// How many log files are kept open now.
size_t KeptLogFileCount();

}  // namespace vt
