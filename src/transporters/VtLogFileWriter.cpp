#include "transporters/VtLogFileWriter.h"

#include <chrono>
#include <thread>

#include "core/VtDispatcherGlobal.h"
#include "core/VtLogTexts.h"
#include "platform/VtOs.h"
#include "transporters/VtLogFileAccess.h"

namespace vt {

namespace {

constexpr int kOpenAttempts = 5;
constexpr auto kOpenRetryWait = std::chrono::milliseconds(20);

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
        return RetryOpen(name, err,
                         [&](int& e) { return OpenLogFile(FFile, name, false, lock, e) == TVtLogFileOpen::Ok; });
    }
    return true;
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

size_t TVtLogFileWriter::Write(std::string_view bytes) {
    int err = 0;
    return FFile.Write(bytes.data(), bytes.size(), err);
}

void TVtLogFileWriter::WriteFailed(size_t partialBytes) {
    int err = 0;
    const int64_t size = FFile.Size(err);
    VtLog(lmError, VtFormat(texts::LogFileIncompleteWrite, FFileName));
    SetAside(size >= 0 ? size - static_cast<int64_t>(partialBytes) : -1);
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

}  // namespace vt
