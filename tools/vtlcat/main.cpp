// vtlcat: prints the messages of ".vtl" log files, one line each, or as JSON.

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <deque>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "VtToolCommandLine.h"
#include "base/VtIntText.h"
#include "base/VtText.h"
#include "client/VtClientMessage.h"
#include "client/VtMessageLines.h"
#include "codec/VtlReader.h"
#include "core/VtClock.h"
#include "platform/VtOs.h"
#include "platform/VtOsLogFile.h"

namespace {

using namespace vt;

volatile std::sig_atomic_t gStop = 0;
extern "C" void OnInterrupt(int) { gStop = 1; }

constexpr size_t kChunk = 1 << 20;
constexpr auto kPollInterval = std::chrono::milliseconds(200);
constexpr uint32_t kCompressedCode = 0x7F000005;

// Which messages are printed. Each list passes a message that matches any
// of its entries; an empty list passes every message.
struct TFilter {
    std::vector<std::string> IDs;
    std::vector<std::string> Categories;
    std::vector<std::string> Apps;
    std::vector<int32_t> Types;
    std::optional<TTimeStamp> Since;
    std::optional<TTimeStamp> Until;

    static bool AnyText(const std::vector<std::string>& list, const std::string& value) {
        return list.empty() || std::any_of(list.begin(), list.end(), [&](const std::string& s) { return SameTextCI(s, value); });
    }

    bool Pass(const TVantrelMessage& m) const {
        if (!AnyText(IDs, m.DispatchID()) || !AnyText(Categories, m.Category()) || !AnyText(Apps, m.AppName()))
            return false;
        if (!Types.empty() && std::find(Types.begin(), Types.end(), m.MsgType()) == Types.end()) return false;
        if (Since || Until) {
            // A message without a valid time cannot be placed in a time span.
            if (FormatTimeStamp(m.TimeStamp()).empty()) return false;
            if (Since && TimeStampBefore(m.TimeStamp(), *Since)) return false;
            if (Until && TimeStampBefore(*Until, m.TimeStamp())) return false;
        }
        return true;
    }
};

// A message on its way out, with where it was read.
struct TItem {
    std::string File;
    uint64_t Offset = 0;
    bool Compressed = false;
    TVantrelMessage Message;
};

// Formats and prints what passes the filter. While holding (the first
// records of a file with -n), only the last few are kept and printed at
// Release, so that their columns are set by what is printed.
class TOutput {
public:
    TOutput(bool json, const TFilter& filter, std::optional<size_t> last)
        : FJson(json), FFilter(filter), FLast(last) {}

    void Hold() { FHolding = FLast.has_value(); }

    void Add(TItem item) {
        if (!FFilter.Pass(item.Message)) return;
        if (!FHolding) {
            std::cout << Format(item);
            return;
        }
        if (*FLast == 0) return;
        if (FHeld.size() == *FLast) FHeld.pop_front();
        FHeld.push_back(std::move(item));
    }

    void Release() {
        for (const TItem& item : FHeld) std::cout << Format(item);
        FHeld.clear();
        FHolding = false;
        std::cout.flush();
    }

private:
    std::string Format(const TItem& item) {
        if (!FJson) return FLines.Lines(item.Message);
        std::string out = "{\"File\":";
        AppendJsonString(out, item.File);
        out += ",\"Offset\":" + std::to_string(item.Offset);
        out += ",\"Compressed\":";
        out += item.Compressed ? "true" : "false";
        out.push_back(',');
        AppendJsonMessageFields(out, item.Message);
        out += "}\n";
        return out;
    }

    bool FJson;
    const TFilter& FFilter;
    std::optional<size_t> FLast;
    bool FHolding = false;
    std::deque<TItem> FHeld;
    TVtLineFormat FLines;
};

bool SameFile(const os::TFileStamp& a, const os::TFileStamp& b) { return a.Device == b.Device && a.Inode == b.Inode; }

// One file being read: a log file, one part of a log, or standard input.
struct TPart {
    std::string Path;  // as it was named when opened ("-": standard input)
    os::TReadOnlyFile File;
    TVtlReader Reader;
    uint64_t ReadPos = 0;  // bytes of the file fed to the reader
    bool Regular = false;  // a regular file (its size means something)
    bool AtEnd = false;    // the last read found the end
    bool Corrupt = false;  // unreadable from here on: nothing more is read
};

// Reads parts and reports their faults on standard error.
class TReading {
public:
    explicit TReading(TOutput& out) : FOut(out) {}
    bool Failed() const { return FFailed; }

    void Fail(const std::string& path, const std::string& text) {
        std::cerr << "vtlcat: " << path << ": " << text << "\n";
        FFailed = true;
    }

    std::unique_ptr<TPart> Open(const std::string& path) {
        auto p = std::make_unique<TPart>();
        p->Path = path;
        if (path == "-") {
            p->File.UseStdin();
            return p;
        }
        int err = 0;
        if (!p->File.Open(path, err)) {
            Fail(path, os::ErrorText(err));
            return nullptr;
        }
        p->Regular = os::FileExists(path);
        return p;
    }

    // Reads what the file holds beyond what was read; every complete record
    // is handed on. False when nothing new was there.
    bool Pump(TPart& p) {
        if (p.Corrupt) return false;
        if (p.Regular) {
            const std::optional<os::TFileStamp> st = p.File.Stamp();
            if (st && st->Size < p.ReadPos) {
                std::cerr << "vtlcat: " << p.Path << ": the file became shorter; reading it again from the start\n";
                p.File.Seek(0);
                p.Reader.Reset(0);
                p.ReadPos = 0;
            }
        }
        bool any = false;
        std::string chunk(kChunk, '\0');
        while (!p.Corrupt) {
            int err = 0;
            const int64_t got = p.File.Read(chunk.data(), chunk.size(), err);
            if (got < 0) {
                Fail(p.Path, os::ErrorText(err));
                p.Corrupt = true;
                break;
            }
            p.AtEnd = got == 0;
            if (got == 0) break;
            any = true;
            p.ReadPos += static_cast<uint64_t>(got);
            p.Reader.Feed(std::string_view(chunk.data(), static_cast<size_t>(got)));
            Drain(p);
        }
        return any;
    }

    // The file ends here: left-over bytes are a truncated record.
    void Finish(TPart& p) {
        if (p.Corrupt) return;
        const std::string t = p.Reader.TruncationText();
        if (!t.empty()) Report(p, p.Reader.Offset(), t);
    }

private:
    void Report(TPart& p, uint64_t offset, const std::string& text) {
        Fail(p.Path, "offset " + std::to_string(offset) + ": " + text + "; the rest of the file is skipped");
        p.Corrupt = true;
    }

    void Drain(TPart& p) {
        TVtlRecord rec;
        for (;;) {
            switch (p.Reader.Next(rec)) {
                case TVtlStatus::NeedMore: return;
                case TVtlStatus::Corrupt: Report(p, p.Reader.ErrorOffset(), p.Reader.ErrorText()); return;
                case TVtlStatus::Record: break;
            }
            TItem item;
            item.File = p.Path;
            item.Offset = rec.Offset;
            item.Compressed = rec.Code == kCompressedCode;
            try {
                item.Message = DecodeVtlRecord(rec);
            } catch (const std::exception& e) {
                Report(p, rec.Offset, std::string("the packet cannot be decoded: ") + e.what());
                return;
            }
            FOut.Add(std::move(item));
        }
    }

    TOutput& FOut;
    bool FFailed = false;
};

// What one name on the command line stands for: the file of that name, and
// the numbered parts that the File destination writes for it when its size
// is limited ("app.vtl" -> app_0001.vtl, app_0002.vtl, ...; app_1.vtl ... with
// MaxParts; app_20240115.vtl with LogByDate). The file itself comes first,
// then the parts by number.
class TLog {
public:
    TLog(std::string name, TReading& reading) : FName(std::move(name)), FReading(reading) {
        if (FName == "-") return;
        // The parts are named after the name without its extension, as the
        // File destination names them.
        std::string stem = FName;
        const size_t slash = stem.rfind('/');
        const size_t dot = stem.rfind('.');
        if (dot != std::string::npos && (slash == std::string::npos || dot > slash + 1)) stem.resize(dot);
        if (slash == std::string::npos) {
            FPrefix = stem + "_";
        } else {
            FDir = slash == 0 ? "/" : stem.substr(0, slash);
            FPrefix = stem.substr(slash + 1) + "_";
        }
    }

    bool Ended() const { return FEnded; }

    // Prints what is there now. Following, the newest file stays open.
    void ReadAll(bool follow) {
        if (FName == "-") {
            FCurrent = FReading.Open("-");
            FReading.Pump(*FCurrent);
            if (!follow) End();
            return;
        }
        std::vector<TMember> members = Members();
        if (members.empty()) {
            // Nothing of that name yet: following waits for it, else the
            // error of opening it says why.
            if (follow) return;
            members.push_back({-1, FName, {}});
        }
        for (size_t i = 0; i < members.size(); ++i) {
            std::unique_ptr<TPart> p = FReading.Open(members[i].Path);
            if (!p) {
                FSeen.push_back(members[i].Stamp);
                continue;
            }
            const std::optional<os::TFileStamp> st = p->File.Stamp();
            // A part renamed while the others were read was read already.
            if (st && IsSeen(*st)) continue;
            FReading.Pump(*p);
            if (follow && i + 1 == members.size() && st) {
                FCurrent = std::move(p);
                FCurrentStamp = *st;
                return;
            }
            FReading.Finish(*p);
            if (const std::optional<os::TFileStamp> now = p->File.Stamp()) FSeen.push_back(*now);
        }
    }

    // One look for news; false when there was none.
    bool Poll() {
        if (FEnded) return false;
        if (FName == "-") {
            const bool any = FReading.Pump(*FCurrent);
            if (FCurrent->AtEnd || FCurrent->Corrupt) End();
            return any;
        }
        bool any = FCurrent && FReading.Pump(*FCurrent);
        const std::vector<TMember> members = Members();
        const bool parts = std::any_of(members.begin(), members.end(), [](const TMember& m) { return m.Key >= 0; });
        if (FCurrent && FCurrent->Corrupt && !parts) {
            // A single file that cannot be read on has nothing more to give.
            End();
            return any;
        }
        // Names of files that were read and are gone (or now name another
        // file) are forgotten.
        std::erase_if(FSeen, [&](const os::TFileStamp& s) {
            return std::none_of(members.begin(), members.end(),
                                [&](const TMember& m) { return SameFile(m.Stamp, s) && m.Stamp.Size == s.Size; });
        });
        const TMember* next = nullptr;
        for (const TMember& m : members) {
            if (IsSeen(m.Stamp) || (FCurrent && SameFile(m.Stamp, FCurrentStamp))) continue;
            next = &m;
            break;
        }
        if (next == nullptr) return any;
        // A newer file is there: the one being read gets nothing more, so
        // its last records are read before the switch.
        if (FCurrent) {
            FReading.Pump(*FCurrent);
            FReading.Finish(*FCurrent);
            if (const std::optional<os::TFileStamp> st = FCurrent->File.Stamp()) FSeen.push_back(*st);
            FCurrent.reset();
        }
        std::unique_ptr<TPart> p = FReading.Open(next->Path);
        if (!p) {
            // Reported once; tried again only when the file changes.
            FSeen.push_back(next->Stamp);
            return true;
        }
        const std::optional<os::TFileStamp> st = p->File.Stamp();
        // Renamed between the listing and the open: look again.
        if (!st || !SameFile(*st, next->Stamp)) return true;
        FCurrent = std::move(p);
        FCurrentStamp = *st;
        FReading.Pump(*FCurrent);
        return true;
    }

    // The end of following: a record still being written is not a fault.
    void Stop() { FEnded = true; }

private:
    struct TMember {
        int64_t Key;  // -1: the file of the name itself; else the part number
        std::string Path;
        os::TFileStamp Stamp;
    };

    void End() {
        if (FCurrent) FReading.Finish(*FCurrent);
        FEnded = true;
    }

    bool IsSeen(const os::TFileStamp& st) const {
        // The size counts too: a file that was read to its end and is listed
        // with another size is a new file that got the number of a removed one.
        return std::any_of(FSeen.begin(), FSeen.end(),
                           [&](const os::TFileStamp& s) { return SameFile(s, st) && s.Size == st.Size; });
    }

    std::string PathOf(const std::string& name) const { return FDir.empty() ? name : (FDir == "/" ? "/" : FDir + "/") + name; }

    std::vector<TMember> Members() const {
        std::vector<TMember> out;
        if (!os::DirectoryExists(FName))
            if (const std::optional<os::TFileStamp> st = os::FileStamp(FName)) out.push_back({-1, FName, *st});
        for (const std::string& name : os::ListFileNames(FDir, FPrefix, ".vtl")) {
            const std::string_view number = std::string_view(name).substr(FPrefix.size(), name.size() - FPrefix.size() - 4);
            if (number.empty() || number.size() > 18 ||
                !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }))
                continue;
            const std::string path = PathOf(name);
            if (path == FName) continue;
            if (const std::optional<os::TFileStamp> st = os::FileStamp(path))
                out.push_back({std::stoll(std::string(number)), path, *st});
        }
        std::sort(out.begin(), out.end(), [](const TMember& a, const TMember& b) {
            return a.Key != b.Key ? a.Key < b.Key : a.Path < b.Path;
        });
        return out;
    }

    std::string FName;
    std::string FDir;
    std::string FPrefix;
    TReading& FReading;
    std::unique_ptr<TPart> FCurrent;
    os::TFileStamp FCurrentStamp;
    std::vector<os::TFileStamp> FSeen;  // files read to their end
    bool FEnded = false;
};

std::string TimeCheck(const std::string& text) {
    return ParseTimeText(text) ? std::string()
                               : "not a time: \"" + text + "\" (YYYY-MM-DD[ HH:MM[:SS[.fff]]] local time, or ISO 8601)";
}

}  // namespace

int main(int argc, char** argv) {
    std::ios::sync_with_stdio(false);
    std::vector<std::string> files;
    bool json = false;
    bool follow = false;
    std::optional<int64_t> lastText;
    std::vector<std::string> typeTexts;
    std::string sinceText;
    std::string untilText;
    TFilter filter;
    CLI::App app{
        "Prints the messages of Vantrel log files (\".vtl\").\n\n"
        "FILE is a log file, or \"-\" for standard input. A log that the dispatcher\n"
        "writes in numbered parts (a File destination with MaxSize) is named by the\n"
        "destination's Path: \"vtlcat /var/log/app.vtl\" reads app_0001.vtl,\n"
        "app_0002.vtl, ... (or app_1.vtl ... with MaxParts) in the order of their\n"
        "numbers, after app.vtl itself when it exists. A part can be named on its own\n"
        "as well. With LogByDate the files app_YYYYMMDD.vtl are parts of app.vtl.\n\n"
        "Each message becomes one line, in columns two blanks apart: local time, type,\n"
        "dispatch ID, category, application and text; an empty dispatch ID, category\n"
        "or application shows as \"-\". The details follow, indented, on the lines\n"
        "below. A column widens to its longest value so far (up to 32 characters) and\n"
        "stays that wide. Line breaks and tabs in a text are shown as \\n and \\t,\n"
        "other control characters as \\xNN or \\u00NN. --json prints one JSON object\n"
        "per message instead, with every field, the file and the record's offset in\n"
        "it, and \"Time\": the time in ISO 8601 with the UTC offset of the local time\n"
        "zone (TZ) at that time, e.g. \"2026-12-13T05:26:32.348+01:00\".\n\n"
        "Filters: a message is printed when it matches every kind of filter given,\n"
        "and within one kind any of the values (--id A --id B). Dispatch ID, category\n"
        "and application are compared without regard to letter case. --since and\n"
        "--until take local time as YYYY-MM-DD[ HH:MM[:SS[.fff]]] (a date alone is\n"
        "its midnight) or ISO 8601 with T and, optionally, Z or an offset such as\n"
        "+05:30; both ends are included, and messages without a valid time are left\n"
        "out. -n N prints the last N messages that pass the filters, of each FILE\n"
        "(all parts of a log together count as one), instead of all.\n\n"
        "--follow, after the end, waits for new records and prints them until it is\n"
        "interrupted (Ctrl+C), as tail -F does: when the dispatcher starts a new part,\n"
        "or the file is replaced by a new one of that name, the rest of the old file\n"
        "is printed first and then the new one from its start. A file or part that is\n"
        "deleted does not end it: it waits for the next. With --follow a FILE that\n"
        "does not exist yet is waited for; standard input is read until its end.\n\n"
        "A truncated or corrupt record is reported on standard error with its file\n"
        "offset; the rest of that file is skipped and the exit status is 1. Following\n"
        "a single file ends there; following a log in parts goes on with the next part.\n\n"
        "Exit status: 0 when every file was read whole, 1 when a file could not be read\n"
        "or holds a truncated or corrupt record, 2 for a usage error.",
        "vtlcat"};
    // A file that cannot be read is reported with the others printed, as for a
    // corrupt one, not refused as a usage error.
    app.add_option("files", files, "Log files to print, \"-\" for standard input")->required()->type_name("FILE");
    app.add_flag("--json", json, "One JSON object per message, with every field and \"Time\"");
    app.add_flag("-f,--follow", follow, "After the end, wait for new records and parts and print them (stop with Ctrl+C)");
    app.add_option("-n,--lines", lastText, "Print only the last N messages of each file (then follow, with --follow)")
        ->type_name("N")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--id", filter.IDs, "Only messages with this dispatch ID (repeatable)")->type_name("ID")
        ->expected(1)
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    app.add_option("--category", filter.Categories, "Only messages of this category (repeatable)")->type_name("NAME")
        ->expected(1)
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    app.add_option("--type", typeTexts, "Only messages of this type code (repeatable; hexadecimal after $ or 0x)")
        ->type_name("CODE")
        ->expected(1)
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->check([](const std::string& s) {
            int32_t v = 0;
            return ParseInt32Text(s, v) == TIntTextResult::Ok ? std::string()
                                                              : "--type needs a 32-bit integer, not \"" + s + "\"";
        });
    app.add_option("--app", filter.Apps, "Only messages of this application (repeatable)")->type_name("NAME")
        ->expected(1)
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    app.add_option("--since", sinceText, "Only messages at or after this time")->type_name("TIME")->check(TimeCheck);
    app.add_option("--until", untilText, "Only messages at or before this time")->type_name("TIME")->check(TimeCheck);
    vt::tools::AddVersionFlag(app);
    if (const std::optional<int> status = vt::tools::ParseCommandLine(app, argc, argv)) return *status;
    for (const std::string& t : typeTexts) {
        int32_t v = 0;
        ParseInt32Text(t, v);
        filter.Types.push_back(v);
    }
    if (!sinceText.empty()) filter.Since = ParseTimeText(sinceText);
    if (!untilText.empty()) filter.Until = ParseTimeText(untilText);

    std::optional<size_t> last;
    if (lastText) last = static_cast<size_t>(*lastText);
    TOutput output(json, filter, last);
    TReading reading(output);
    std::vector<std::unique_ptr<TLog>> logs;
    for (const std::string& f : files) logs.push_back(std::make_unique<TLog>(f, reading));

    if (follow) {
        std::signal(SIGINT, OnInterrupt);
        std::signal(SIGTERM, OnInterrupt);
    }
    for (auto& log : logs) {
        output.Hold();
        log->ReadAll(follow);
        output.Release();
    }
    if (!follow) return reading.Failed() ? 1 : 0;

    while (!gStop) {
        bool any = false;
        bool open = false;
        for (auto& log : logs) {
            any = log->Poll() || any;
            open = open || !log->Ended();
        }
        std::cout.flush();
        if (!open) break;
        if (!any) std::this_thread::sleep_for(kPollInterval);
    }
    for (auto& log : logs) log->Stop();
    std::cout.flush();
    return reading.Failed() ? 1 : 0;
}
