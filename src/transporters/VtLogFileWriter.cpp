#include "transporters/VtLogFileWriter.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/VtIntText.h"
#include "base/VtText.h"
#include "codec/VtlRecord.h"
#include "core/VtClock.h"
#include "core/VtDispatcherGlobal.h"
#include "core/VtLogTexts.h"
#include "platform/VtOs.h"
#include "transporters/VtLogFileAccess.h"

namespace vt {

namespace {

constexpr int kOpenAttempts = 5;
constexpr auto kOpenRetryWait = std::chrono::milliseconds(20);
constexpr std::string_view kLogFileExt = ".vtl";
// KeepOpen writes the gathered records at the latest at this size.
constexpr size_t kBatchBytes = 64 * 1024;
// How often the name of a kept file is looked at, at most.
constexpr int64_t kNameCheckIntervalMs = 1000;

// Where the extension of the final path component begins ("/a.b/c" has
// none), or npos.
size_t ExtensionDot(std::string_view path) {
    const size_t dot = path.rfind('.');
    if (dot == std::string_view::npos) return dot;
    const size_t slash = path.rfind('/');
    if (slash != std::string_view::npos && dot < slash) return std::string_view::npos;
    return dot;
}

// Runs up to kOpenAttempts attempts of opening (or locking) the log file
// `name`, the first of which has already failed with `err`. Failed attempts
// but the last are reported as warnings and followed by a short wait; the
// last one as an error.
template <class F>
bool RetryOpen(const std::string& name, int err, F attempt) {
    for (int n = 1;; ++n) {
        if (n > 1 && attempt(err)) return true;
        if (n == kOpenAttempts) {
            VtLog(lmError, VtFormat(texts::LogFileOpenFailed, os::ErrorText(err), name));
            return false;
        }
        VtLog(lmWarning, VtFormat(texts::LogFileOpenAttemptFailed, n, os::ErrorText(err), name));
        std::this_thread::sleep_for(kOpenRetryWait);
    }
}

int DecimalDigits(int32_t v) {
    int n = 1;
    while (v >= 10) {
        v /= 10;
        ++n;
    }
    return n;
}

bool AllDigits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int64_t MaxSizeBytes(const TVtLogFileNaming& naming) { return static_cast<int64_t>(naming.MaxSize) * 1024; }

// How many records begin in `bytes` (the last one may be torn).
int64_t RecordsIn(std::string_view bytes) {
    int64_t n = 0;
    for (size_t at = 0; at < bytes.size(); ++n) {
        if (bytes.size() - at < VtlRecordHeaderSize) return n + 1;
        at += VtlRecordHeaderSize + GetVtlRecordHeader(bytes.data() + at).Length;
    }
    return n;
}

// Every writer of the process by key, and the writers that keep a file open.
class TVtSharedLogFilesImpl {
public:
    std::shared_ptr<TVtSharedLogFile> Acquire(const std::string& key) {
        std::lock_guard lock(FLock);
        std::weak_ptr<TVtSharedLogFile>& slot = FWriters[key];
        std::shared_ptr<TVtSharedLogFile> writer = slot.lock();
        if (!writer) {
            writer = std::make_shared<TVtSharedLogFile>(key);
            slot = writer;
        }
        return writer;
    }
    void Forget(const std::string& key) {
        std::lock_guard lock(FLock);
        // A writer made for the key meanwhile stays.
        if (const auto it = FWriters.find(key); it != FWriters.end() && it->second.expired()) FWriters.erase(it);
    }
    // Adds a writer that keeps a file open; returns the least recently used
    // other one when there are too many now (the caller closes it).
    TVtSharedLogFile* Kept(TVtSharedLogFile* writer) {
        std::lock_guard lock(FLock);
        FKept.push_back(writer);
        if (FKept.size() <= VtMaxKeptLogFiles) return nullptr;
        TVtSharedLogFile* oldest = nullptr;
        uint64_t oldestUse = UINT64_MAX;
        for (TVtSharedLogFile* w : FKept) {
            const uint64_t use = w->LastUse();
            if (w != writer && use < oldestUse) {
                oldest = w;
                oldestUse = use;
            }
        }
        return oldest;
    }
    void Released(TVtSharedLogFile* writer) {
        std::lock_guard lock(FLock);
        std::erase(FKept, writer);
    }
    size_t KeptCount() {
        std::lock_guard lock(FLock);
        return FKept.size();
    }
    uint64_t NextUse() { return FUseClock.fetch_add(1, std::memory_order_relaxed) + 1; }

private:
    std::mutex FLock;
    std::unordered_map<std::string, std::weak_ptr<TVtSharedLogFile>> FWriters;
    std::vector<TVtSharedLogFile*> FKept;
    std::atomic<uint64_t> FUseClock{0};
};

TVtSharedLogFilesImpl& SharedLogFiles() {
    // Never destroyed: writers held by static objects may outlive it otherwise.
    static TVtSharedLogFilesImpl* files = new TVtSharedLogFilesImpl();
    return *files;
}

}  // namespace

std::string LogFileNameWithoutExtension(std::string_view path) {
    return std::string(path.substr(0, ExtensionDot(path)));
}

std::string ChangeLogFileExtension(std::string_view path, std::string_view ext) {
    std::string out = LogFileNameWithoutExtension(path);
    out += ext;
    return out;
}

std::string LogFileFolder(std::string_view name) {
    const size_t slash = name.rfind('/');
    if (slash == std::string_view::npos) return {};
    if (slash == 0) return "/";
    return std::string(name.substr(0, slash));
}

// ---------------------------------------------------------------------------
// Parts

std::string LogFilePartName(std::string_view base, int32_t part, int32_t maxParts) {
    const int digits = maxParts > 0 ? DecimalDigits(maxParts) : 4;
    return VtFormat("%s_%.*d.vtl", std::string(base), digits, part);
}

int32_t CurrentLogFilePart(const TVtLogFileNaming& naming) {
    const std::string base(naming.Base);
    const size_t slash = base.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : base.substr(0, slash + 1);
    const std::string prefix = base.substr(folder.size()) + "_";
    std::vector<std::string> names = ListLogFileNames(LogFileFolder(base), prefix, kLogFileExt);
    std::erase_if(names, [](const std::string& n) { return n.find("Incomplete") != std::string::npos; });
    if (names.empty()) return 1;

    // The last name in case-insensitive order. Part numbers of different
    // length compare as numbers (as if padded to the same width), so that
    // part 10000 comes after part 9999 once the four digits run out.
    const auto tail = [&](const std::string& n) {
        return std::string_view(n).substr(prefix.size(), n.size() - prefix.size() - kLogFileExt.size());
    };
    size_t width = 0;
    for (const std::string& n : names)
        if (AllDigits(tail(n))) width = std::max(width, tail(n).size());
    const auto key = [&](const std::string& n) {
        const std::string_view t = tail(n);
        std::string k = AllDigits(t) ? std::string(width - t.size(), '0') : std::string();
        k += t;
        return k;
    };
    const std::string& last =
        *std::max_element(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
            const int c = CompareTextCI(key(a), key(b));
            return c != 0 ? c < 0 : CompareTextCI(a, b) < 0;
        });

    const std::string_view stem = std::string_view(last).substr(0, last.size() - kLogFileExt.size());
    const int32_t part = Int32TextOr(stem.substr(stem.rfind('_') + 1), 1);
    return NextLogFilePart(naming, part, LogFileSize(folder + last));
}

int32_t NextLogFilePart(const TVtLogFileNaming& naming, int32_t part, int64_t size) {
    if (size < MaxSizeBytes(naming)) return part;
    if (part != naming.MaxParts) return part == INT32_MAX ? part : part + 1;
    // The last allowed part is full: drop the oldest, move the others down,
    // and start the last one afresh. Results are not checked: a part that
    // cannot move is simply overwritten or left behind.
    for (int32_t k = 2; k <= naming.MaxParts; ++k) {
        const std::string older = LogFilePartName(naming.Base, k - 1, naming.MaxParts);
        DeleteLogFile(older);
        int err = 0;
        RenameLogFile(LogFilePartName(naming.Base, k, naming.MaxParts), older, err);
    }
    return naming.MaxParts;
}

std::string CurrentLogFileName(const TVtLogFileNaming& naming) {
    if (naming.MaxSize > 1) return LogFilePartName(naming.Base, CurrentLogFilePart(naming), naming.MaxParts);
    std::string name(naming.Base);
    name += kLogFileExt;
    return name;
}

// ---------------------------------------------------------------------------
// One log file

bool TVtLogFileWriter::Open(const std::string& name, bool lock) {
    FFileName = name;
    int err = 0;
    // Each open asks the host about this very name (reported when refused).
    const TVtLogFileOpen first = OpenLogFile(FFile, name, false, lock, err);
    if (first == TVtLogFileOpen::NotAllowed) return false;
    if (first == TVtLogFileOpen::NotFound) {
        // Folders are never created.
        const std::string dir = LogFileFolder(name);
        if (dir.empty() || !os::DirectoryExists(dir)) {
            VtLog(lmError, VtFormat(texts::LogFilePathInvalid, name));
            return false;
        }
        const TVtLogFileOpen created = OpenLogFile(FFile, name, true, lock, err);
        if (created == TVtLogFileOpen::NotAllowed) return false;
        if (created != TVtLogFileOpen::Ok) {
            VtLog(lmError, VtFormat(texts::LogFileCreateFailed, os::ErrorText(err), name));
            return false;
        }
    } else if (first == TVtLogFileOpen::Failed) {
        // Mostly another writer holding the file: it is usually done soon.
        if (!RetryOpen(name, err,
                       [&](int& e) { return OpenLogFile(FFile, name, false, lock, e) == TVtLogFileOpen::Ok; }))
            return false;
    }
    // A pipe opens like a file but takes no records: each would be lost
    // without a word, or wait for a reader.
    if (OpenedAPipe()) {
        FFile.Close();
        VtLog(lmError, VtFormat(texts::LogFileOpenFailed, texts::LogFileIsPipe, name));
        return false;
    }
    return true;
}

bool TVtLogFileWriter::OpenedAPipe() {
    // Looking costs a system call, a fifth of what a message costs where
    // each one opens the file; a name that was no pipe a moment ago is taken
    // to be none still, and looked at again at most once a second, as the
    // name of a kept file is.
    const int64_t now = VtNowUnixMs();
    if (FFileName == FNoPipeName && now >= FNoPipeAtMs && now - FNoPipeAtMs < kNameCheckIntervalMs) return false;
    if (FFile.IsPipe()) {
        FNoPipeName.clear();
        return true;
    }
    FNoPipeName = FFileName;
    FNoPipeAtMs = now;
    return false;
}

void TVtLogFileWriter::Close() { FFile.Close(); }

bool TVtLogFileWriter::Lock() {
    // Other writers hold the lock only while they write, so it is usually
    // free again soon.
    int err = 0;
    return FFile.TryLock(err) || RetryOpen(FFileName, err, [&](int& e) { return FFile.TryLock(e); });
}

int64_t TVtLogFileWriter::SeekToEnd() {
    int err = 0;
    return FFile.SeekToEnd(err);
}

size_t TVtLogFileWriter::Write(std::string_view bytes, int& err) { return FFile.Write(bytes.data(), bytes.size(), err); }

void TVtLogFileWriter::WriteFailed(size_t partialBytes) {
    if (partialBytes == 0) return;
    int err = 0;
    const int64_t size = FFile.Size(err);
    const int64_t keep = size >= 0 ? size - static_cast<int64_t>(partialBytes) : -1;
    if (keep >= 0 && FFile.Truncate(keep, err)) return;
    VtLog(lmError, VtFormat(texts::LogFileIncompleteWrite, FFileName));
    SetAside(keep);
}

void TVtLogFileWriter::SetAside(int64_t keepBytes) {
    int err = 0;
    const bool closed = FFile.Close(err);
    if (!closed) VtLog(lmError, VtFormat(texts::LogFileBackupFailed, FFileName));
    // Set aside, the partial record ends a file nobody writes to again.
    // When that fails (an earlier incomplete file of that name is never
    // replaced), the next message appends to this file: cut the partial
    // record off so the records after it can still be read.
    if (!closed || !RenameLogFile(FFileName, ChangeLogFileExtension(FFileName, "_Incomplete.vtl"), err)) {
        if (keepBytes >= 0) TruncateLogFile(FFileName, keepBytes, err);
    }
}

// ---------------------------------------------------------------------------
// The shared writer of a path

std::shared_ptr<TVtSharedLogFile> AcquireSharedLogFile(const std::string& key) {
    return SharedLogFiles().Acquire(key);
}

size_t KeptLogFileCount() { return SharedLogFiles().KeptCount(); }

TVtSharedLogFile::TVtSharedLogFile(std::string key) : FKey(std::move(key)) {}

TVtSharedLogFile::~TVtSharedLogFile() {
    try {
        FlushAndClose();
    } catch (...) {
        // Nothing may leave a destructor; the records are lost.
        CloseFile();
    }
    SharedLogFiles().Forget(FKey);
}

size_t TVtSharedLogFile::WriteDone(std::string_view bytes, size_t written, int err) {
    if (written == bytes.size()) {
        if (FWriteFailing) {
            FWriteFailing = false;
            VtLog(lmInfo, VtFormat(texts::LogFileWriteResumed,
                                   static_cast<int>(std::min<int64_t>(FLostMessages, INT_MAX)), FFile.FileName()));
            FLostMessages = 0;
        }
        return written;
    }
    const size_t whole = VtlWholeRecordsSize(bytes.substr(0, written));
    FLostMessages += RecordsIn(bytes) - RecordsIn(bytes.substr(0, whole));
    if (!FWriteFailing) {
        FWriteFailing = true;
        VtLog(lmError, VtFormat(texts::LogFileWriteFailed, os::ErrorText(err), FFile.FileName()));
    }
    FFile.WriteFailed(written - whole);
    return whole;
}

void TVtSharedLogFile::WriteOnce(const TVtLogFileNaming& naming, std::string_view record) {
    // What has gathered came first; and the folder must show it before the
    // part is chosen.
    FlushAndClose();
    if (!FFile.Open(CurrentLogFileName(naming), true)) return;
    struct TCloser {
        TVtLogFileWriter& File;
        ~TCloser() { File.Close(); }
    } closer{FFile};
    int err = 0;
    // Code, length and payload go in one write, so that a reader never sees
    // a header without its payload from a write that went through.
    const size_t written = FFile.Write(record, err);
    WriteDone(record, written, err);
}

std::string* TVtSharedLogFile::KeptBatch(const TVtLogFileNaming& naming) {
    // The name of the open file is looked at, and the use of the file
    // counted, when the gathered records are written (Flush).
    if (naming.MaxSize > 1) {
        if (FFile.IsOpen() && FOpenIsPart && FOpenMaxParts == naming.MaxParts && naming.Base == FOpenBase) {
            // The open part takes the record unless it is full; a full part
            // that the rotation would use again (MaxParts=1) stays open.
            const bool sameAgain = (FPart == naming.MaxParts && naming.MaxParts <= 1) ||
                                   (FPart != naming.MaxParts && FPart == INT32_MAX);
            if (FFileSize < MaxSizeBytes(naming) || sameAgain) return &FBatch;
            FlushAndClose();
            FPart = NextLogFilePart(naming, FPart, FFileSize);
        } else {
            // A new base (first message, new day, reopened): look at the folder once.
            FlushAndClose();
            FOpenBase.assign(naming.Base);
            FPart = CurrentLogFilePart(naming);
        }
        if (!OpenKept(LogFilePartName(FOpenBase, FPart, naming.MaxParts))) return nullptr;
        FOpenIsPart = true;
        FOpenMaxParts = naming.MaxParts;
        return &FBatch;
    }
    FScratch.assign(naming.Base);
    FScratch += kLogFileExt;
    if (FFile.IsOpen() && !FOpenIsPart && FScratch == FFile.FileName()) return &FBatch;
    FlushAndClose();
    if (!OpenKept(FScratch)) return nullptr;
    FOpenIsPart = false;
    return &FBatch;
}

void TVtSharedLogFile::KeptAppended(size_t recordBytes) {
    FFileSize += static_cast<int64_t>(recordBytes);
    if (FBatch.size() >= kBatchBytes) Flush();
}

bool TVtSharedLogFile::OpenKept(const std::string& name) {
    // Unlocked while open: the lock is taken for each batch written, so that
    // other programs may write the file between batches.
    if (!FFile.Open(name, false)) return false;
    const int64_t end = FFile.SeekToEnd();
    if (end < 0) {
        FFile.Close();
        return false;
    }
    FFileSize = end + static_cast<int64_t>(FBatch.size());
    FCheckedAtMs = VtNowUnixMs();
    FIdle = false;
    FLastUse.store(SharedLogFiles().NextUse(), std::memory_order_relaxed);
    if (FBatch.capacity() < kBatchBytes) FBatch.reserve(2 * kBatchBytes);
    if (!FKept) {
        FKept = true;
        if (TVtSharedLogFile* oldest = SharedLogFiles().Kept(this)) oldest->FlushAndClose();
    }
    return true;
}

void TVtSharedLogFile::CloseFile() {
    FFile.Close();
    if (FKept) {
        FKept = false;
        SharedLogFiles().Released(this);
    }
}

void TVtSharedLogFile::CheckStillAtItsName() {
    if (!FFile.IsOpen()) return;
    const int64_t now = VtNowUnixMs();
    // A clock set back counts as time passed.
    if (!FIdle && now >= FCheckedAtMs && now - FCheckedAtMs < kNameCheckIntervalMs) return;
    FIdle = false;
    FCheckedAtMs = now;
    if (!FFile.IsStillAtItsName()) CloseFile();
}

void TVtSharedLogFile::Flush() {
    if (FBatch.empty()) return;
    FLastUse.store(SharedLogFiles().NextUse(), std::memory_order_relaxed);
    CheckStillAtItsName();
    const auto drop = [&] {
        FFileSize -= static_cast<int64_t>(FBatch.size());
        FBatch.clear();
    };
    // Closed with records gathered: the file was moved or removed, so the
    // records go to the file its name leads to now.
    if (!FFile.IsOpen() && !OpenKept(FFile.FileName())) {
        drop();
        return;
    }
    // When the lock stays taken, the batch is lost, as a message is whose
    // file cannot be opened.
    if (!FFile.Lock()) {
        drop();
        return;
    }
    const int64_t end = FFile.SeekToEnd();
    if (end < 0) {
        FFile.Unlock();
        drop();
        return;
    }
    int err = 0;
    const size_t written = FFile.Write(FBatch, err);
    const size_t kept = WriteDone(FBatch, written, err);
    if (FFile.IsOpen()) {
        FFile.Unlock();
    } else {
        CloseFile();  // set aside
    }
    FFileSize = end + static_cast<int64_t>(kept);
    FBatch.clear();
    // One very large message should not keep its memory for good.
    if (FBatch.capacity() > 16 * kBatchBytes) std::string().swap(FBatch);
}

void TVtSharedLogFile::QueueEmptied() {
    Flush();
    FIdle = true;
}

void TVtSharedLogFile::FlushAndClose() {
    Flush();
    CloseFile();
}

}  // namespace vt
