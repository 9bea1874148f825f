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

class TOutput {
public:
    TOutput(bool json, bool color) : FJson(json), FLines(color) {}

    std::string Format(const TVantrelMessage& m) { return FJson ? JsonMessageLine(m) : FLines.Lines(m); }

private:
    bool FJson;
    TVtLineFormat FLines;  // the columns stay lined up from message to message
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
    TOutput FOutput;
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
        "Each message becomes one line, in columns two blanks apart: local time, type,\n"
        "dispatch ID, category, application and text, as vtlcat prints them; an empty\n"
        "dispatch ID, category or application shows as \"-\". The details follow,\n"
        "indented, on the lines below. A column widens to its longest value so far\n"
        "(up to 32 characters) and stays that wide. Line breaks and tabs in a text are\n"
        "shown as \\n and \\t, other control characters as \\xNN or \\u00NN. The\n"
        "category is shown in its colours on a terminal that has 24-bit colour\n"
        "(COLORTERM=truecolor or 24bit; see --color). --json prints one JSON object per\n"
        "message instead, with every field and \"Time\" (ISO 8601 with the UTC offset\n"
        "of the local time zone).\n\n"
        "The viewer listens on VtLiveViewer.sock in the dispatcher's runtime folder\n"
        "(VANTREL_RUNTIME_DIR, or $XDG_RUNTIME_DIR/vantrel, or /tmp/vantrel-<uid>; the\n"
        "system service's, /run/vantrel, when you run no dispatcher of your own) and\n"
        "runs until it is interrupted (Ctrl+C) or terminated; the socket file is removed\n"
        "then. Only one viewer can listen there at a time; the dispatcher starts one\n"
        "when it has a message for the viewer and none is running. Every packet is\n"
        "answered with 1 once its message is printed, or 0 when it cannot be decoded\n"
        "(reported on standard error).\n\n"
        "Exit status: 0 after an interruption, 1 when the viewer cannot listen (another\n"
        "viewer is listening, the folder cannot be used), 2 for a usage error.",
        "vtliveviewer"};
    app.add_flag("--json", json, "One JSON object per message, with every field");
    app.add_option("--color", colorText, "Category colours: auto (a 24-bit colour terminal, the default), always or never")
        ->type_name("WHEN")
        ->check(CLI::IsMember({"auto", "always", "never"}));
    app.add_option("--socket", socketPath, "Listen on this socket instead of the viewer's socket in the runtime folder")
        ->type_name("PATH");
    vt::tools::AddVersionFlag(app);
    if (const std::optional<int> status = vt::tools::ParseCommandLine(app, argc, argv)) return *status;

    const TVtColorChoice choice = colorText == "always"  ? TVtColorChoice::Always
                                  : colorText == "never" ? TVtColorChoice::Never
                                                         : TVtColorChoice::Auto;
    const TOutput output(json, !json && UseColor(choice, os::GetEnv("COLORTERM").value_or(""), os::StdoutIsTerminal()));

    // Printing to a closed pipe must fail quietly, not end the viewer.
    os::IgnoreBrokenPipeSignal();
    try {
        bool forService = false;
        if (socketPath.empty()) {
            const std::string folder = GetClientRuntimeFolder();
            socketPath = folder + VtLiveViewerSocketName;
            forService = folder == VtServiceRuntimeFolder;
        }
        asio::io_context io;
        TViewer viewer(io, socketPath, output);
        viewer.Listen();
        // The service connects as its own user, a member of the folder's group.
        if (forService)
            if (const std::string why = os::ShareWithFolderGroup(socketPath); !why.empty())
                std::cerr << "vtliveviewer: the service cannot connect to " << socketPath << ": " << why << "\n";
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
