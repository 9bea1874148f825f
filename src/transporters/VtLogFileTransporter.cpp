#include "transporters/VtLogFileTransporter.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>
#include <vector>

#include "config/VtDispatcherSettings.h"
#include "core/VtClock.h"
#include "core/VtDispatcherGlobal.h"
#include "base/VtIntText.h"
#include "core/VtLogTexts.h"
#include "base/VtText.h"
#include "platform/VtOs.h"
#include "codec/VantrelMessageUtils.h"

namespace vt {

namespace {

// A record: format code and payload length, then the payload. The codes are
// the ones the receivers accept for the same payloads.
constexpr size_t kRecordHeaderBytes = 8;

constexpr int kOpenAttempts = 5;
constexpr auto kOpenRetryWait = std::chrono::milliseconds(20);

// A folder variable whose value leads back to itself would be expanded
// without end; an expansion needing more replacements than this is given up.
constexpr int kMaxFolderVariableReplacements = 32;

constexpr std::string_view kLogFileExt = ".vtl";

void PutLE32(char* p, uint32_t v) {
    p[0] = static_cast<char>(v & 0xFF);
    p[1] = static_cast<char>((v >> 8) & 0xFF);
    p[2] = static_cast<char>((v >> 16) & 0xFF);
    p[3] = static_cast<char>((v >> 24) & 0xFF);
}

uint32_t GetLE32(const char* p) {
    const auto b = [p](int i) { return static_cast<uint32_t>(static_cast<unsigned char>(p[i])); };
    return b(0) | (b(1) << 8) | (b(2) << 16) | (b(3) << 24);
}

// Where the extension of the final path component begins ("/a.b/c" has
// none), or npos.
size_t ExtensionDot(std::string_view path) {
    const size_t dot = path.rfind('.');
    if (dot == std::string_view::npos) return dot;
    const size_t slash = path.rfind('/');
    if (slash != std::string_view::npos && dot < slash) return std::string_view::npos;
    return dot;
}

std::string WithoutExtension(std::string_view path) { return std::string(path.substr(0, ExtensionDot(path))); }

std::string ChangeFileExt(std::string_view path, std::string_view ext) {
    std::string out = WithoutExtension(path);
    out += ext;
    return out;
}

// The folder of a file name: "" when the name has none, "/" for the root.
std::string FileDir(std::string_view name) {
    const size_t slash = name.rfind('/');
    if (slash == std::string_view::npos) return {};
    if (slash == 0) return "/";
    return std::string(name.substr(0, slash));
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

// ---------------------------------------------------------------------------
// Class and options

const TVtOptionTable& TVtLogFileTransporter::Options() {
    using T = TVtLogFileTransporter;
    using V = TVtOptionValue;
    // Lambdas declared here share the class's access to its fields.
    static constexpr TVtOptionDef kOptions[] = {
        {"Path", TVtOptionType::Text, "",
         "Log file path. Required. Enclosing double quotes are removed, folder variables $(Name) are "
         "replaced by the folders named in the settings, and the host must allow the path. The "
         "extension is always \".vtl\".",
         [](TVtTransporter& t, const V& v) { static_cast<T&>(t).SetPath(std::string(v.Text)); }},
        {"MaxSize", TVtOptionType::Integer, "0",
         "Size limit of one part in kilobytes. Greater than 1: the log is split into numbered parts "
         "(name_0001.vtl, ...); 0 and 1 mean no limit.",
         [](TVtTransporter& t, const V& v) { static_cast<T&>(t).FMaxSize = v.Int; }},
        {"MaxParts", TVtOptionType::Integer, "0",
         "With MaxSize: the highest part number. When the last part is full, the oldest part is "
         "deleted and the others move down by one. 0 means no limit.",
         [](TVtTransporter& t, const V& v) { static_cast<T&>(t).FMaxParts = v.Int; }},
        {"LogByDate", TVtOptionType::Boolean, "False",
         "Put the current date into the file name (name_20240115.vtl): a new file each day.",
         [](TVtTransporter& t, const V& v) { static_cast<T&>(t).FLogByDate = v.Bool; }},
        {"LogByDateFormat", TVtOptionType::Text, "yyyymmdd",
         "Pattern of that date: yyyy, yy, mm, m, dd, d, hh, h, nn, n, ss, s; text in quotes is copied.",
         [](TVtTransporter& t, const V& v) {
             T& f = static_cast<T&>(t);
             f.FLogByDateFormat.assign(v.Text);
             f.FDateKey = INT64_MIN;
             f.FDateHasMs = f.FLogByDateFormat.find_first_of("zZ") != std::string::npos;
         }},
        {"KeepOpen", TVtOptionType::Boolean, "False",
         "Keep the file open between messages and write the records of consecutive messages "
         "together; they are written at the latest when the dispatcher has no more messages to "
         "handle. Other programs should not rename or remove the file meanwhile.",
         [](TVtTransporter& t, const V& v) { static_cast<T&>(t).FKeepOpen = v.Bool; }},
        {"DataFormat", TVtOptionType::Text, "", "Accepted for compatibility; it has no effect.",
         [](TVtTransporter& t, const V& v) { static_cast<T&>(t).FDataFormat.assign(v.Text); }},
        {"Compressed", TVtOptionType::Boolean, "False",
         "Write each record compressed (zlib) instead of as plain packet text.",
         [](TVtTransporter& t, const V& v) { static_cast<T&>(t).FCompressed = v.Bool; }},
    };
    // The base class publishes no options of its own.
    static const TVtOptionTable table{kOptions, nullptr};
    return table;
}

const TVtTransporterClass& TVtLogFileTransporter::Class() {
    static const TVtTransporterClass cls{
        "File",
        []() -> std::unique_ptr<TVtTransporter> { return std::make_unique<TVtLogFileTransporter>(); },
        &Options(),
        "Appends every message to a log file (\".vtl\"): one record per message holding the message's "
        "packet text, plain or compressed. Example: File[Path=$(Logs)/app.vtl;MaxSize=1024;MaxParts=5]"};
    return cls;
}

TVtLogFileTransporter::TVtLogFileTransporter() = default;

TVtLogFileTransporter::~TVtLogFileTransporter() {
    try {
        FlushAndClose();
    } catch (...) {
        // Nothing may leave a destructor; the records are lost.
    }
}

void TVtLogFileTransporter::SetOptions(const std::string& text) {
    // The options decide the file name: what has gathered belongs to the old one.
    FlushAndClose();
    SetOptionsRequiring(text, "PATH", texts::PathOptionMissing);
}

bool TVtLogFileTransporter::IsWrittenType(int32_t msgType) {
    return (msgType >= 0 && msgType <= 11) || (msgType >= 16 && msgType <= 45);
}

// ---------------------------------------------------------------------------
// Path and folder variables

void TVtLogFileTransporter::SetPath(const std::string& value) {
    if (value == FPath) return;
    std::string path = value;
    if (path.size() >= 2 && path.front() == '"' && path.back() == '"') path = path.substr(1, path.size() - 2);
    FPath = ExpandFolderVariables(path);
    FPathBase = WithoutExtension(FPath);
    if (IVtDispatcherHost* host = VtHost(); host != nullptr && !host->IsPathAllowed(FPath))
        Invalidate(VtFormat(texts::PathNotAllowed, GetDestinationDetails()));
}

std::string TVtLogFileTransporter::ExpandFolderVariables(const std::string& path) {
    // One snapshot for the whole expansion: the host may replace the list
    // meanwhile, but never changes a snapshot.
    TVtFolderVariablesPtr variables;
    if (IVtDispatcherHost* host = VtHost(); host != nullptr && host->Settings() != nullptr)
        variables = host->Settings()->FolderVariables();

    std::string text = path;
    int replacements = 0;
    for (size_t start = text.find("$("); start != std::string::npos; start = text.find("$(")) {
        if (replacements == kMaxFolderVariableReplacements) {
            Invalidate(VtFormat(texts::UnknownFolderVariable, GetDestinationDetails()));
            break;
        }
        ++replacements;
        const std::string_view rest = std::string_view(text).substr(start + 2);
        const size_t close = rest.find(')');
        std::string_view name;
        std::string_view after = rest;
        if (close == std::string_view::npos) {
            Invalidate(VtFormat(texts::InvalidFolderVariable, GetDestinationDetails()));
        } else {
            name = rest.substr(0, close);
            after = rest.substr(close + 1);
        }
        const std::string value = variables ? FolderVariableValue(*variables, name) : std::string();
        if (value.empty()) Invalidate(VtFormat(texts::UnknownFolderVariable, GetDestinationDetails()));
        std::string next = text.substr(0, start);
        next += value;
        next += after;
        text = std::move(next);
    }
    return text;
}

// ---------------------------------------------------------------------------
// File names and parts

const std::string& TVtLogFileTransporter::DateText() {
    const int64_t now = VtNowUnixMs();
    // The date changes at most once a second unless the pattern shows milliseconds.
    const int64_t key = FDateHasMs ? now : (now >= 0 ? now / 1000 : (now - 999) / 1000);
    if (key != FDateKey) {
        FDateText = FormatLocalTime(FLogByDateFormat, os::ToLocalTime(now));
        FDateKey = key;
    }
    return FDateText;
}

std::string TVtLogFileTransporter::GetLogFileName() {
    std::string base = FPathBase;
    if (FLogByDate) {
        base += '_';
        base += DateText();
    }
    if (FMaxSize > 1) return PartFileName(base, CurrentPartNumber(base));
    base += kLogFileExt;
    return base;
}

std::string TVtLogFileTransporter::PartFileName(const std::string& base, int32_t part) const {
    // Zero-padded to as many digits as MaxParts has, 4 without a limit.
    const int digits = FMaxParts > 0 ? DecimalDigits(FMaxParts) : 4;
    return VtFormat("%s_%.*d.vtl", base, digits, part);
}

int32_t TVtLogFileTransporter::CurrentPartNumber(const std::string& base) {
    const size_t slash = base.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : base.substr(0, slash + 1);
    const std::string prefix = base.substr(folder.size()) + "_";
    std::vector<std::string> names = os::ListFileNames(FileDir(base), prefix, kLogFileExt);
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
    return NextPart(base, part, os::FileSize(folder + last));
}

int32_t TVtLogFileTransporter::NextPart(const std::string& base, int32_t part, int64_t size) {
    if (size < MaxSizeBytes()) return part;
    if (part != FMaxParts) return part == INT32_MAX ? part : part + 1;
    // The last allowed part is full: drop the oldest, move the others down,
    // and start the last one afresh. Results are not checked: a part that
    // cannot move is simply overwritten or left behind.
    for (int32_t k = 2; k <= FMaxParts; ++k) {
        const std::string older = PartFileName(base, k - 1);
        os::DeleteFile(older);
        int err = 0;
        os::RenameFile(PartFileName(base, k), older, err);
    }
    return FMaxParts;
}

// ---------------------------------------------------------------------------
// Opening and writing

bool TVtLogFileTransporter::OpenLogFile(const std::string& name, bool lock) {
    int err = 0;
    const os::TLogFile::TOpenResult first = FLogFile.OpenExisting(name, lock, err);
    if (first == os::TLogFile::TOpenResult::NotFound) {
        // A file is only created in a folder that exists; folders are never created.
        const std::string dir = FileDir(name);
        if (dir.empty() || !os::DirectoryExists(dir)) {
            VtLog(lmError, VtFormat(texts::LogFilePathInvalid, name));
            return false;
        }
        if (!FLogFile.Create(name, lock, err)) {
            VtLog(lmError, VtFormat(texts::LogFileCreateFailed, os::ErrorText(err), name));
            return false;
        }
    } else if (first == os::TLogFile::TOpenResult::Failed) {
        // Mostly another writer holding the file: it is usually done soon.
        const bool opened = RetryOpen(
            name, err, [&](int& e) { return FLogFile.OpenExisting(name, lock, e) == os::TLogFile::TOpenResult::Ok; });
        if (!opened) return false;
    }
    FLogFileOpened = true;
    return true;
}

size_t TVtLogFileTransporter::AppendRecord(std::string& out, const TVantrelMessage& msg) {
    const size_t start = out.size();
    out.append(kRecordHeaderBytes, '\0');
    try {
        if (FCompressed) {
            FPacket.clear();
            msg.AppendAsTransportPacket(FPacket);
            out += CompressPacket(FPacket);
        } else {
            msg.AppendAsTransportPacket(out);
        }
    } catch (...) {
        out.resize(start);
        throw;
    }
    const size_t payload = out.size() - start - kRecordHeaderBytes;
    PutLE32(&out[start], static_cast<uint32_t>(FCompressed ? vmfCompressedPacket : vmfUTF8Packet));
    PutLE32(&out[start + 4], static_cast<uint32_t>(payload));
    return out.size() - start;
}

void TVtLogFileTransporter::SendMessage(TVantrelMessage& msg) {
    if (!IsWrittenType(msg.MsgType())) return;
    try {
        if (FKeepOpen) {
            SendKeepOpen(msg);
            return;
        }
        FCurrLogFileName = GetLogFileName();
        if (!OpenLogFile(FCurrLogFileName, true)) return;
        WriteMessage(msg);
        CloseLogFile();
    } catch (const std::exception& e) {
        if (!FKeepOpen) CloseLogFile();
        VtLog(lmError, e.what());
    }
}

void TVtLogFileTransporter::WriteMessage(const TVantrelMessage& msg) {
    FRecord.clear();
    AppendRecord(FRecord, msg);
    // The file is open for appending, so the write lands at its end without
    // a separate seek. Code, length and payload go in one write, so that a
    // reader never sees a header without its payload from a write that went
    // through.
    int err = 0;
    const size_t written = FLogFile.Write(FRecord.data(), FRecord.size(), err);
    if (written < FRecord.size()) {
        const int64_t size = FLogFile.Size(err);
        WriteFailed(size >= 0 ? size - static_cast<int64_t>(written) : -1);
    }
}

void TVtLogFileTransporter::WriteFailed(int64_t keepBytes) {
    VtLog(lmError, VtFormat(texts::LogFileIncompleteWrite, FCurrLogFileName));
    SaveIncompleteLogFile(keepBytes);
}

void TVtLogFileTransporter::SaveIncompleteLogFile(int64_t keepBytes) {
    FLogFileOpened = false;
    int err = 0;
    const bool closed = FLogFile.Close(err);
    if (!closed) VtLog(lmError, VtFormat(texts::LogFileBackupFailed, FCurrLogFileName));
    // Set aside, the partial record ends a file nobody writes to again.
    // When that fails (an earlier incomplete file of that name is never
    // replaced), the next message appends to this file: cut the partial
    // record off so the records after it can still be read.
    if (!closed || !os::RenameFile(FCurrLogFileName, ChangeFileExt(FCurrLogFileName, "_Incomplete.vtl"), err)) {
        if (keepBytes >= 0) os::TruncateFile(FCurrLogFileName, keepBytes, err);
    }
}

void TVtLogFileTransporter::CloseLogFile() {
    if (!FLogFileOpened) return;
    FLogFileOpened = false;
    FLogFile.Close();
}

// ---------------------------------------------------------------------------
// KeepOpen: the file stays open and records are written in batches

void TVtLogFileTransporter::SendKeepOpen(const TVantrelMessage& msg) {
    if (!PrepareKeepOpenFile()) return;
    if (FBatch.capacity() < kBatchBytes) FBatch.reserve(2 * kBatchBytes);
    FFileSize += static_cast<int64_t>(AppendRecord(FBatch, msg));
    if (FBatch.size() >= kBatchBytes) Flush();
}

bool TVtLogFileTransporter::PrepareKeepOpenFile() {
    FScratch.assign(FPathBase);
    if (FLogByDate) {
        FScratch += '_';
        FScratch += DateText();
    }
    if (FMaxSize > 1) {
        if (FLogFileOpened && FScratch == FOpenBase) {
            // The open part takes the record unless it is full; a full part
            // that the rotation would use again (MaxParts=1) stays open.
            const bool sameAgain = (FPart == FMaxParts && FMaxParts <= 1) || (FPart != FMaxParts && FPart == INT32_MAX);
            if (FFileSize < MaxSizeBytes() || sameAgain) return true;
            FlushAndClose();
            FPart = NextPart(FOpenBase, FPart, FFileSize);
        } else {
            // A new base (first message, new day, reopened): look at the folder once.
            FlushAndClose();
            FOpenBase = FScratch;
            FPart = CurrentPartNumber(FOpenBase);
        }
        return OpenKeepOpenFile(PartFileName(FOpenBase, FPart));
    }
    FScratch += kLogFileExt;
    if (FLogFileOpened && FScratch == FCurrLogFileName) return true;
    FlushAndClose();
    return OpenKeepOpenFile(FScratch);
}

bool TVtLogFileTransporter::OpenKeepOpenFile(const std::string& name) {
    FCurrLogFileName = name;
    // Unlocked while open: the lock is taken for each batch written, so that
    // two destinations of this dispatcher may share one file.
    if (!OpenLogFile(name, false)) return false;
    int err = 0;
    const int64_t end = FLogFile.SeekToEnd(err);
    if (end < 0) {
        CloseLogFile();
        return false;
    }
    FFileSize = end;
    return true;
}

void TVtLogFileTransporter::Flush() {
    if (FBatch.empty()) return;
    const auto batch = static_cast<int64_t>(FBatch.size());
    const auto drop = [&] {
        FFileSize -= batch;
        FBatch.clear();
    };
    if (!FLogFileOpened) {
        drop();
        return;
    }
    // Other writers hold the lock only while they write, so it is usually
    // free again soon. When it is not, the batch is lost, as a message is
    // whose file cannot be opened.
    int err = 0;
    if (!FLogFile.TryLock(err) && !RetryOpen(FCurrLogFileName, err, [&](int& e) { return FLogFile.TryLock(e); })) {
        drop();
        return;
    }
    const int64_t end = FLogFile.SeekToEnd(err);
    if (end < 0) {
        FLogFile.Unlock();
        drop();
        return;
    }
    const size_t written = FLogFile.Write(FBatch.data(), FBatch.size(), err);
    if (written < FBatch.size()) {
        // The records that went through whole stay readable.
        size_t whole = 0;
        while (whole + kRecordHeaderBytes <= written) {
            const size_t next = whole + kRecordHeaderBytes + GetLE32(&FBatch[whole + 4]);
            if (next > written) break;
            whole = next;
        }
        const int64_t size = FLogFile.Size(err);
        FBatch.clear();
        WriteFailed(size >= 0 ? size - static_cast<int64_t>(written - whole) : -1);  // closes, unlocking
        return;
    }
    FLogFile.Unlock();
    FFileSize = end + batch;
    FBatch.clear();
    // One very large message should not keep its memory for good.
    if (FBatch.capacity() > 16 * kBatchBytes) std::string().swap(FBatch);
}

void TVtLogFileTransporter::FlushAndClose() {
    Flush();
    CloseLogFile();
}

void TVtLogFileTransporter::QueueEmptied() { Flush(); }

void TVtLogFileTransporter::CloseFiles() { FlushAndClose(); }

}  // namespace vt
