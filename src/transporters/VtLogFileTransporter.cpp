#include "transporters/VtLogFileTransporter.h"

#include <algorithm>
#include <exception>
#include <vector>

#include "base/VtIntText.h"
#include "base/VtText.h"
#include "codec/VantrelMessageUtils.h"
#include "config/VtDispatcherSettings.h"
#include "config/VtPathRules.h"
#include "core/VtClock.h"
#include "core/VtDispatcherGlobal.h"
#include "core/VtLogTexts.h"
#include "platform/VtOs.h"
#include "transporters/VtLogFileAccess.h"

namespace vt {

namespace {

// A folder variable whose value leads back to itself would be expanded
// without end; an expansion needing more replacements than this is given up.
constexpr int kMaxFolderVariableReplacements = 32;

constexpr std::string_view kLogFileExt = ".vtl";

int DecimalDigits(int32_t v) {
    int n = 1;
    while (v >= 10) {
        v /= 10;
        ++n;
    }
    return n;
}

// The date goes into a file name: whatever the pattern holds, quoted text
// included, it adds no folder ("/" and backslashes become "-") and no ".."
// (a run of dots becomes one).
std::string NameSafeDateText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == '.' && !out.empty() && out.back() == '.') continue;
        out.push_back(c == '/' || c == '\\' ? '-' : c);
    }
    return out;
}

bool AllDigits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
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
         "replaced by the folders named in the settings, and the host must allow the path. A "
         "backslash separates folders as \"/\" does. The extension is always \".vtl\".",
         [](TVtTransporter& t, const V& v) { static_cast<T&>(t).SetPath(std::string(v.Text)); },
         [](const TVtTransporter& t) { return OptionText(static_cast<const T&>(t).FPath); }},
        {"MaxSize", TVtOptionType::Integer, "0",
         "Size limit of one part in kilobytes. Greater than 1: the log is split into numbered parts "
         "(name_0001.vtl, ...); 0 and 1 mean no limit.",
         [](TVtTransporter& t, const V& v) { static_cast<T&>(t).FMaxSize = v.Int; },
         [](const TVtTransporter& t) { return OptionText(static_cast<const T&>(t).FMaxSize); }},
        {"MaxParts", TVtOptionType::Integer, "0",
         "With MaxSize: the highest part number. When the last part is full, the oldest part is "
         "deleted and the others move down by one. 0 means no limit.",
         [](TVtTransporter& t, const V& v) { static_cast<T&>(t).FMaxParts = v.Int; },
         [](const TVtTransporter& t) { return OptionText(static_cast<const T&>(t).FMaxParts); }},
        {"LogByDate", TVtOptionType::Boolean, "False",
         "Put the current date into the file name (name_20240115.vtl): a new file each day.",
         [](TVtTransporter& t, const V& v) { static_cast<T&>(t).FLogByDate = v.Bool; },
         [](const TVtTransporter& t) { return OptionText(static_cast<const T&>(t).FLogByDate); }},
        {"LogByDateFormat", TVtOptionType::Text, "yyyymmdd",
         "Pattern of that date: yyyy, yy, mm, m, dd, d, hh, h, nn, n, ss, s; text in quotes is copied.",
         [](TVtTransporter& t, const V& v) {
             T& f = static_cast<T&>(t);
             f.FLogByDateFormat.assign(v.Text);
             f.FDateKey = INT64_MIN;
             f.FDateHasMs = f.FLogByDateFormat.find_first_of("zZ") != std::string::npos;
         },
         [](const TVtTransporter& t) { return OptionText(static_cast<const T&>(t).FLogByDateFormat); }},
        {"KeepOpen", TVtOptionType::Boolean, "False",
         "Keep the file open between messages and write the records of consecutive messages "
         "together; they are written at the latest when the dispatcher has no more messages to "
         "handle. Other programs should not rename or remove the file meanwhile.",
         [](TVtTransporter& t, const V& v) { static_cast<T&>(t).FKeepOpen = v.Bool; },
         [](const TVtTransporter& t) { return OptionText(static_cast<const T&>(t).FKeepOpen); }},
        {"DataFormat", TVtOptionType::Text, "", "Accepted for compatibility; it has no effect.",
         [](TVtTransporter& t, const V& v) { static_cast<T&>(t).FDataFormat.assign(v.Text); },
         [](const TVtTransporter& t) { return OptionText(static_cast<const T&>(t).FDataFormat); }},
        {"Compressed", TVtOptionType::Boolean, "False",
         "Write each record compressed (zlib) instead of as plain packet text.",
         [](TVtTransporter& t, const V& v) { static_cast<T&>(t).FCompressed = v.Bool; },
         [](const TVtTransporter& t) { return OptionText(t.Compressed()); }},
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
        "packet text, plain or compressed. Example: File[Path=$(Logs)/app.vtl;MaxSize=1024;MaxParts=5]",
        // An error while writing costs the message; the error's own text is reported.
        TVtSendFailure::Log(nullptr)};
    return cls;
}

TVtLogFileTransporter::TVtLogFileTransporter() { ApplyOptionDefaults(); }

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
    FPath = ExpandFolderVariables(WithSlashSeparators(path));
    FPathBase = LogFileNameWithoutExtension(FPath);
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
        const std::string value = variables ? WithSlashSeparators(FolderVariableValue(*variables, name)) : std::string();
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
        FDateText = NameSafeDateText(FormatLocalTime(FLogByDateFormat, os::ToLocalTime(now)));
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
    return NextPart(base, part, LogFileSize(folder + last));
}

int32_t TVtLogFileTransporter::NextPart(const std::string& base, int32_t part, int64_t size) {
    if (size < MaxSizeBytes()) return part;
    if (part != FMaxParts) return part == INT32_MAX ? part : part + 1;
    // The last allowed part is full: drop the oldest, move the others down,
    // and start the last one afresh. Results are not checked: a part that
    // cannot move is simply overwritten or left behind.
    for (int32_t k = 2; k <= FMaxParts; ++k) {
        const std::string older = PartFileName(base, k - 1);
        DeleteLogFile(older);
        int err = 0;
        RenameLogFile(PartFileName(base, k), older, err);
    }
    return FMaxParts;
}

// ---------------------------------------------------------------------------
// Writing one message at a time

void TVtLogFileTransporter::DeliverMessage(TVantrelMessage& msg) {
    if (!IsWrittenType(msg.MsgType())) return;
    if (FKeepOpen) {
        SendKeepOpen(msg);
        return;
    }
    FCurrLogFileName = GetLogFileName();
    if (!FWriter.Open(FCurrLogFileName, true)) return;
    WriteMessage(msg);
    FWriter.Close();
}

std::optional<std::string> TVtLogFileTransporter::DeliveryFailed(const std::exception& error) {
    if (!FKeepOpen) FWriter.Close();
    return error.what();
}

void TVtLogFileTransporter::WriteMessage(const TVantrelMessage& msg) {
    FRecord.clear();
    FRecords.Append(FRecord, msg, FCompressed);
    // Code, length and payload go in one write, so that a reader never sees
    // a header without its payload from a write that went through.
    const size_t written = FWriter.Write(FRecord);
    if (written < FRecord.size()) FWriter.WriteFailed(written);
}

// ---------------------------------------------------------------------------
// KeepOpen: the file stays open and records are written in batches

void TVtLogFileTransporter::SendKeepOpen(const TVantrelMessage& msg) {
    if (!PrepareKeepOpenFile()) return;
    if (FBatch.capacity() < kBatchBytes) FBatch.reserve(2 * kBatchBytes);
    FFileSize += static_cast<int64_t>(FRecords.Append(FBatch, msg, FCompressed));
    if (FBatch.size() >= kBatchBytes) Flush();
}

bool TVtLogFileTransporter::PrepareKeepOpenFile() {
    FScratch.assign(FPathBase);
    if (FLogByDate) {
        FScratch += '_';
        FScratch += DateText();
    }
    if (FMaxSize > 1) {
        if (FWriter.IsOpen() && FScratch == FOpenBase) {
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
    if (FWriter.IsOpen() && FScratch == FCurrLogFileName) return true;
    FlushAndClose();
    return OpenKeepOpenFile(FScratch);
}

bool TVtLogFileTransporter::OpenKeepOpenFile(const std::string& name) {
    FCurrLogFileName = name;
    // Unlocked while open: the lock is taken for each batch written, so that
    // two destinations of this dispatcher may share one file.
    if (!FWriter.Open(name, false)) return false;
    const int64_t end = FWriter.SeekToEnd();
    if (end < 0) {
        FWriter.Close();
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
    if (!FWriter.IsOpen()) {
        drop();
        return;
    }
    // When the lock stays taken, the batch is lost, as a message is whose
    // file cannot be opened.
    if (!FWriter.Lock()) {
        drop();
        return;
    }
    const int64_t end = FWriter.SeekToEnd();
    if (end < 0) {
        FWriter.Unlock();
        drop();
        return;
    }
    const size_t written = FWriter.Write(FBatch);
    if (written < FBatch.size()) {
        // The records that went through whole stay readable.
        const size_t whole = VtlWholeRecordsSize(std::string_view(FBatch).substr(0, written));
        FBatch.clear();
        FWriter.WriteFailed(written - whole);  // closes, unlocking
        return;
    }
    FWriter.Unlock();
    FFileSize = end + batch;
    FBatch.clear();
    // One very large message should not keep its memory for good.
    if (FBatch.capacity() > 16 * kBatchBytes) std::string().swap(FBatch);
}

void TVtLogFileTransporter::FlushAndClose() {
    Flush();
    FWriter.Close();
}

void TVtLogFileTransporter::QueueEmptied() { Flush(); }

void TVtLogFileTransporter::CloseFiles() { FlushAndClose(); }

}  // namespace vt
