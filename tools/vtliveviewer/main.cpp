// vtliveviewer: the live viewer. Listens on the viewer's local socket and
// prints every message that arrives there, one line each, or as JSON.

#include <CLI/CLI.hpp>
#include <csignal>
#include <iostream>
#include <optional>
#include <span>
#include <string>

#include "VtToolCommandLine.h"
#include "base/VtErrors.h"
#include "client/VtMessageLines.h"
#include "config/VantrelPlatform.h"
#include "net/VtAsio.h"
#include "net/VtLocalPacketServer.h"
#include "platform/VtOs.h"
#include "platform/VtOsProcess.h"
#include "platform/VtOsTerminal.h"

namespace {

using namespace vt;
using asio::local::stream_protocol;

struct TOutput {
    bool Json = false;
    bool Color = false;

    std::string Format(const TVantrelMessage& m) const { return Json ? JsonMessageLine(m) : ReadableLines(m, Color); }
};

// Prints every message that arrives, one line each (or JSON), and answers
// each packet once its message has been printed: 1, or 0 for a packet that
// cannot be decoded.
class TViewer {
public:
    TViewer(asio::io_context& io, const std::string& path, TOutput output)
        : FIo(io), FOutput(output), FServer(io, path, Handlers(), kTexts) {}

    void Listen() { FServer.Open(); }

    void Stop() {
        FServer.Close();
        FIo.stop();
    }

private:
    static constexpr TVtLocalServerTexts kTexts{"another live viewer is already running (it listens on %s)",
                                                "cannot listen on %s: %s"};

    TVtLocalPacketHandlers Handlers() {
        TVtLocalPacketHandlers h;
        h.Packet = [this](uint64_t, uint32_t dwData, std::span<const uint8_t> payload) -> uint32_t {
            try {
                FText += FOutput.Format(DecodeViewerPacket(dwData, payload));
                return 1;
            } catch (const std::exception& e) {
                std::cerr << "vtliveviewer: a packet could not be decoded: " << e.what() << "\n";
                return 0;
            }
        };
        h.TooLarge = [](uint32_t cbData, uint32_t maxPayload) {
            std::cerr << "vtliveviewer: a packet of " << cbData << " bytes is above the limit of " << maxPayload
                      << " bytes; the connection is closed\n";
        };
        // Out of descriptors: said once when it begins and once when it ends.
        h.Accepting.Paused = [](const std::string& error) {
            std::cerr << "vtliveviewer: cannot accept connections (" << error << "); trying again every "
                      << VtAcceptRetryInterval.count() << " ms\n";
        };
        h.Accepting.Resumed = [] { std::cerr << "vtliveviewer: accepts connections again\n"; };
        // What one read brought is printed at once, before it is answered.
        h.ReadHandled = [this] {
            if (FText.empty()) return;
            std::cout << FText;
            std::cout.flush();
            FText.clear();
        };
        return h;
    }

    asio::io_context& FIo;
    const TOutput FOutput;
    std::string FText;  // lines of the read being handled
    TVtLocalPacketServer FServer;
};

}  // namespace

int main(int argc, char** argv) {
    std::ios::sync_with_stdio(false);
    bool json = false;
    std::string colorText = "auto";
    std::string socketPath;
    CLI::App app{
        "The Vantrel live viewer: shows the messages that the dispatcher's \"Viewer\"\n"
        "destination sends, as they arrive.\n\n"
        "Each message becomes one line: local time, type, category, application and\n"
        "text, separated by tabs, with the details indented on the lines below; the\n"
        "category is shown in its colours on a terminal that has 24-bit colour\n"
        "(COLORTERM=truecolor or 24bit). --json prints one JSON object per message\n"
        "with every field instead.\n\n"
        "The viewer listens on VtLiveViewer.sock in the dispatcher's runtime folder\n"
        "and runs until it is interrupted (Ctrl+C) or terminated. Only one viewer can\n"
        "listen there at a time; the dispatcher starts one when it has a message for\n"
        "the viewer and none is running.\n\n"
        "Exit status: 0 after an interruption, 1 when the viewer cannot listen (another\n"
        "viewer is listening, the folder cannot be used), 2 for a usage error.",
        "vtliveviewer"};
    app.add_flag("--json", json, "One JSON object per message, with every field");
    app.add_option("--color", colorText, "Category colours: auto (a 24-bit colour terminal), always or never")
        ->check(CLI::IsMember({"auto", "always", "never"}));
    app.add_option("--socket", socketPath, "Listen on this socket instead of the viewer's socket in the runtime folder");
    vt::tools::AddVersionFlag(app);
    if (const std::optional<int> status = vt::tools::ParseCommandLine(app, argc, argv)) return *status;

    TOutput output;
    output.Json = json;
    const TVtColorChoice choice = colorText == "always"  ? TVtColorChoice::Always
                                  : colorText == "never" ? TVtColorChoice::Never
                                                         : TVtColorChoice::Auto;
    output.Color = !json && UseColor(choice, os::GetEnv("COLORTERM").value_or(""), os::StdoutIsTerminal());

    // Printing to a closed pipe must fail quietly, not end the viewer.
    os::IgnoreBrokenPipeSignal();
    try {
        if (socketPath.empty()) socketPath = GetRuntimeFolder() + VtLiveViewerSocketName;
        asio::io_context io;
        TViewer viewer(io, socketPath, output);
        viewer.Listen();
        asio::signal_set signals(io, SIGINT, SIGTERM);
        signals.async_wait([&](const asio::error_code& ec, int) {
            if (!ec) viewer.Stop();
        });
        std::cerr << "vtliveviewer: listening on " << socketPath << "\n";
        io.run();
    } catch (const std::exception& e) {
        std::cerr << "vtliveviewer: " << e.what() << "\n";
        return 1;
    }
    std::cout.flush();
    return 0;
}
