/*
 * Implements the File destination. Each option's lambdas write and read one field directly, and
 * SetPath turns the Path text into an expanded path plus the base without its extension. Each
 * message of a written type becomes a record and goes to the shared writer found by that base.
 * With KeepOpen the record joins the writer's batch; otherwise the writer opens, writes and closes
 * the file for that one record. SetOptions, CloseFiles, QueueEmptied and the destructor push
 * gathered records out through the same writer.
 */
#include "transporters/VtLogFileTransporter.h"

#include <exception>

#include "base/VtText.h"
#include "codec/VantrelMessageUtils.h"
#include "config/VtDispatcherSettings.h"
#include "config/VtPathRules.h"
#include "core/VtClock.h"
#include "core/VtDispatcherGlobal.h"
#include "core/VtLogTexts.h"
#include "platform/VtOs.h"

namespace vt {

namespace {

// A folder variable whose value leads back to itself would be expanded
// without end; an expansion needing more replacements than this is given up.
constexpr int kMaxFolderVariableReplacements = 32;

// The date goes into a file name: whatever the pattern holds, quoted text
// included, it adds no folder ("/" and backslashes become "-") and no ".."
// (a run of dots becomes one).
std::string NameSafeDateText(std::string_view text) {
    // Separators are replaced, and a dot directly after a dot already written is dropped:
    // "2024/01..15" becomes "2024-01.15".
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == '.' && !out.empty() && out.back() == '.') continue;
        out.push_back(c == '/' || c == '\\' ? '-' : c);
    }
    return out;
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
         "Size limit of one part in kilobytes. Greater than 1: the log is split into numbered parts. "
         "The part number is zero-padded to as many digits as MaxParts has: name_1.vtl for MaxParts=3, "
         "name_01.vtl for MaxParts=12, name_0001.vtl without MaxParts (four digits, more once they run "
         "out). 0 and 1 mean no limit.",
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
             // Resetting the key makes the next DateText call format the new pattern, even within
             // the same second.
             f.FDateKey = INT64_MIN;
             // A 'z' or 'Z' anywhere in the pattern makes the cache key the millisecond instead of
             // the second.
             f.FDateHasMs = f.FLogByDateFormat.find_first_of("zZ") != std::string::npos;
         },
         [](const TVtTransporter& t) { return OptionText(static_cast<const T&>(t).FLogByDateFormat); }},
        {"KeepOpen", TVtOptionType::Boolean, "False",
         "Keep the file open between messages and write the records of consecutive messages "
         "together; they are written at the latest when the dispatcher has no more messages to "
         "handle. Gives the same files as writing each message on its own, also when several "
         "bindings share the file. A file that another program moves or removes (log rotation) is "
         "noticed before the first message after an idle spell, and within a second while messages "
         "keep coming; writing goes on in a new file of the name.",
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
    // Registers the name "File", a factory making a fresh binding, the option table, the help text
    // and how a send failure is reported.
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

// Fields start from the defaults in the option table, so Path starts empty until SetOptions sets
// it.
TVtLogFileTransporter::TVtLogFileTransporter() { ApplyOptionDefaults(); }

TVtLogFileTransporter::~TVtLogFileTransporter() {
    // What this binding gathered reaches the file now; the writer itself
    // closes the file when its last binding is gone.
    try {
        // Only a flush is done here; the file is closed by the shared writer once no binding holds
        // it.
        if (FShared) FShared->Flush();
    } catch (...) {
        // Nothing may leave a destructor; the records are lost.
    }
}

void TVtLogFileTransporter::SetOptions(const std::string& text) {
    // The options decide the file name: what has gathered belongs to the old one.
    CloseFiles();
    // Closing first writes what gathered under the old options before a new Path or naming takes
    // effect.
    SetOptionsRequiring(text, "PATH", texts::PathOptionMissing);
}

bool TVtLogFileTransporter::IsWrittenType(int32_t msgType) {
    // Types 12 to 15, negative types and types above 45 are skipped by DeliverMessage before any
    // file is touched.
    return (msgType >= 0 && msgType <= 11) || (msgType >= 16 && msgType <= 45);
}

// ---------------------------------------------------------------------------
// Path and folder variables

void TVtLogFileTransporter::SetPath(const std::string& value) {
    if (value == FPath) return;
    std::string path = value;
    // Only a pair of quotes is removed: "\"a.vtl\"" becomes "a.vtl", while a lone quote stays in
    // the path.
    if (path.size() >= 2 && path.front() == '"' && path.back() == '"') path = path.substr(1, path.size() - 2);
    // Separators are unified before expansion, and each variable value is unified on its own at
    // its insertion.
    FPath = ExpandFolderVariables(WithSlashSeparators(path));
    // The base is both the key of the shared writer and the stem of every part and date name.
    FPathBase = LogFileNameWithoutExtension(FPath);
    // A refused path is still stored; Invalidate records the refusal with the destination's
    // details.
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
    // The search always restarts at the beginning, so a value holding "$(" is expanded in turn.
    // This is why the count is capped: after 32 replacements, the next "$(" invalidates the
    // binding and the rest stays unexpanded.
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
        // An unclosed "$(" is dropped with an empty name, and the text after it is kept, so the
        // loop still moves on.
        if (close == std::string_view::npos) {
            Invalidate(VtFormat(texts::InvalidFolderVariable, GetDestinationDetails()));
        } else {
            name = rest.substr(0, close);
            after = rest.substr(close + 1);
        }
        // Without settings every variable counts as unknown. An unknown one is replaced by
        // nothing, so "$(Nope)/a.vtl" becomes "/a.vtl" and the binding is invalidated.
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

TVtLogFileNaming TVtLogFileTransporter::Naming() {
    // FBase is rebuilt on each call, so the naming shows the date read at this moment.
    FBase.assign(FPathBase);
    if (FLogByDate) {
        FBase += '_';
        FBase += DateText();
    }
    return {FBase, FMaxSize, FMaxParts};
}

// Choosing the part may already delete and rename parts when the last allowed part is full.
std::string TVtLogFileTransporter::GetLogFileName() { return CurrentLogFileName(Naming()); }

int32_t TVtLogFileTransporter::CurrentPartNumber(const std::string& base) {
    // The base is used as given; no date is appended here.
    return CurrentLogFilePart({base, FMaxSize, FMaxParts});
}

TVtSharedLogFile& TVtLogFileTransporter::SharedFile() {
    // A changed path leaves the old writer; that writer is destroyed and closes its file once no
    // other binding holds it.
    if (!FShared || FShared->Key() != FPathBase) {
        // A new path: what has gathered for the old one is written first.
        if (FShared) FShared->Flush();
        FShared = AcquireSharedLogFile(FPathBase);
    }
    return *FShared;
}

// ---------------------------------------------------------------------------
// Writing

void TVtLogFileTransporter::DeliverMessage(TVantrelMessage& msg) {
    if (!IsWrittenType(msg.MsgType())) return;
    TVtSharedLogFile& file = SharedFile();
    if (FKeepOpen) {
        // KeptBatch may close, rotate or open the file; null means the file could not be opened,
        // and the message is dropped.
        std::string* batch = file.KeptBatch(Naming());
        FCurrLogFileName = file.FileName();
        if (batch == nullptr) return;
        // KeptAppended counts the appended bytes into the file size and writes the batch once it
        // reaches 64 KiB.
        file.KeptAppended(FRecords.Append(*batch, msg, FCompressed));
        return;
    }
    // Append adds to the string it is given, so the reused buffer is emptied first.
    FRecord.clear();
    FRecords.Append(FRecord, msg, FCompressed);
    // WriteOnce first writes any batch other bindings gathered for this path, so records reach the
    // file in message order.
    file.WriteOnce(Naming(), FRecord);
    FCurrLogFileName = file.FileName();
}

void TVtLogFileTransporter::QueueEmptied() {
    // Without a writer no message has been written yet, so nothing waits.
    if (FShared) FShared->QueueEmptied();
}

void TVtLogFileTransporter::CloseFiles() {
    // The writer stays acquired; the next message reopens the file under the current naming.
    if (FShared) FShared->FlushAndClose();
}

}  // namespace vt
