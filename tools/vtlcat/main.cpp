// vtlcat: prints the messages of ".vtl" log files, one line each, or as JSON.

#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "VtToolCommandLine.h"
#include "base/VtText.h"
#include "client/VtClientMessage.h"
#include "client/VtMessageLines.h"
#include "codec/VtlReader.h"

namespace {

using namespace vt;

volatile std::sig_atomic_t gStop = 0;
extern "C" void OnInterrupt(int) { gStop = 1; }

constexpr size_t kChunk = 1 << 20;
constexpr auto kPollInterval = std::chrono::milliseconds(200);

std::string JsonLine(const std::string& file, const TVtlRecord& rec, const TVantrelMessage& m) {
    std::string out = "{\"File\":";
    AppendJsonString(out, file);
    out += ",\"Offset\":" + std::to_string(rec.Offset);
    out += ",\"Compressed\":";
    out += rec.Code == static_cast<uint32_t>(0x7F000005) ? "true" : "false";
    out.push_back(',');
    AppendJsonMessageFields(out, m);
    out += "}\n";
    return out;
}

// One file being printed (and, with --follow, watched).
struct TFileState {
    std::string Path;
    std::ifstream In;
    TVtlReader Reader;
    uint64_t ReadPos = 0;  // bytes of the file fed to the reader
    bool Done = false;     // corrupt or unreadable: nothing more is read
};

class TPrinter {
public:
    explicit TPrinter(bool json) : FJson(json) {}
    bool Failed() const { return FFailed; }

    void Report(TFileState& f, uint64_t offset, const std::string& text) {
        std::cerr << "vtlcat: " << f.Path << ": offset " << offset << ": " << text
                  << "; the rest of the file is skipped\n";
        f.Done = true;
        FFailed = true;
    }

    // Reads what the file holds beyond what was read; prints every complete
    // record. False when nothing new was there.
    bool Pump(TFileState& f) {
        if (f.Done) return false;
        std::error_code ec;
        const uint64_t size = std::filesystem::file_size(f.Path, ec);
        if (ec) {
            std::cerr << "vtlcat: " << f.Path << ": " << ec.message() << "\n";
            f.Done = true;
            FFailed = true;
            return false;
        }
        if (size < f.ReadPos) {
            std::cerr << "vtlcat: " << f.Path << ": the file became shorter; reading it again from the start\n";
            f.Reader.Reset(0);
            f.ReadPos = 0;
            f.In.close();
        }
        if (size == f.ReadPos) return false;
        if (!f.In.is_open()) {
            f.In.open(f.Path, std::ios::binary);
            if (!f.In) {
                std::cerr << "vtlcat: " << f.Path << ": cannot open the file\n";
                f.Done = true;
                FFailed = true;
                return false;
            }
        }
        f.In.clear();
        f.In.seekg(static_cast<std::streamoff>(f.ReadPos));
        std::string chunk;
        while (f.ReadPos < size && !f.Done) {
            chunk.resize(static_cast<size_t>(std::min<uint64_t>(kChunk, size - f.ReadPos)));
            f.In.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
            const auto got = static_cast<size_t>(f.In.gcount());
            if (got == 0) break;
            chunk.resize(got);
            f.ReadPos += got;
            f.Reader.Feed(chunk);
            Drain(f);
        }
        std::cout.flush();
        return true;
    }

    void Drain(TFileState& f) {
        TVtlRecord rec;
        for (;;) {
            switch (f.Reader.Next(rec)) {
                case TVtlStatus::NeedMore: return;
                case TVtlStatus::Corrupt: Report(f, f.Reader.ErrorOffset(), f.Reader.ErrorText()); return;
                case TVtlStatus::Record: break;
            }
            TVantrelMessage m;
            try {
                m = DecodeVtlRecord(rec);
            } catch (const std::exception& e) {
                Report(f, rec.Offset, std::string("the packet cannot be decoded: ") + e.what());
                return;
            }
            std::cout << (FJson ? JsonLine(f.Path, rec, m) : ReadableLines(m));
        }
    }

    // The file ends here: left-over bytes are a truncated record.
    void Finish(TFileState& f) {
        if (f.Done) return;
        const std::string t = f.Reader.TruncationText();
        if (!t.empty()) Report(f, f.Reader.Offset(), t);
    }

private:
    bool FJson;
    bool FFailed = false;
};

}  // namespace

int main(int argc, char** argv) {
    std::ios::sync_with_stdio(false);
    std::vector<std::string> files;
    bool json = false;
    bool follow = false;
    CLI::App app{
        "Prints the messages of Vantrel log files (\".vtl\").\n\n"
        "Each message becomes one line: local time, type, category, application and\n"
        "text, separated by tabs, with the details indented on the lines below. Line\n"
        "breaks and tabs in a text are shown as \\n and \\t, other control characters\n"
        "as \\xNN or \\u00NN. --json prints one JSON object per message with\n"
        "every field instead.\n\n"
        "A truncated or corrupt record is reported on standard error with its file\n"
        "offset; the rest of that file is skipped and the exit status is 1.\n\n"
        "Exit status: 0 when every file was read whole, 1 when a file could not be read\n"
        "or holds a truncated or corrupt record, 2 for a usage error.",
        "vtlcat"};
    // A file that cannot be read is reported with the others printed, as for a
    // corrupt one, not refused as a usage error.
    app.add_option("files", files, "Log files to print")->required();
    app.add_flag("--json", json, "One JSON object per message, with every field");
    app.add_flag("-f,--follow", follow, "After the end, wait for new records and print them (stop with Ctrl+C)");
    vt::tools::AddVersionFlag(app);
    if (const std::optional<int> status = vt::tools::ParseCommandLine(app, argc, argv)) return *status;

    TPrinter printer(json);
    std::vector<TFileState> states(files.size());
    for (size_t i = 0; i < files.size(); ++i) states[i].Path = files[i];

    if (!follow) {
        for (TFileState& f : states) {
            printer.Pump(f);
            printer.Finish(f);
        }
        std::cout.flush();
        return printer.Failed() ? 1 : 0;
    }

    std::signal(SIGINT, OnInterrupt);
    std::signal(SIGTERM, OnInterrupt);
    for (TFileState& f : states) printer.Pump(f);
    while (!gStop) {
        bool any = false;
        bool open = false;
        for (TFileState& f : states) {
            any = printer.Pump(f) || any;
            open = open || !f.Done;
        }
        if (!open) break;
        if (!any) std::this_thread::sleep_for(kPollInterval);
    }
    // A record still being written when following stops is not a fault.
    std::cout.flush();
    return printer.Failed() ? 1 : 0;
}
