// vtliveviewer: the live viewer. Listens on the viewer's local socket and
// prints every message that arrives there, one line each, or as JSON.

#include <CLI/CLI.hpp>
#include <csignal>
#include <iostream>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "VtToolCommandLine.h"
#include "VtWebViewer.h"
#include "base/VtErrors.h"
#include "client/VtMessageLines.h"
#include "config/VantrelPlatform.h"
#include "net/VtAsio.h"
#include "net/VtBindAddresses.h"
#include "net/VtLocalPacketServer.h"
#include "platform/VtOs.h"
#include "platform/VtOsProcess.h"
#include "platform/VtOsTerminal.h"

namespace {

using namespace vt;
using asio::local::stream_protocol;

// Decides once, at start, how each message is printed: as a JSON line, or in the columns of the
// line format.
class TOutput {
public:
    // `color` only matters for the columns; main passes false whenever JSON is asked for.
    TOutput(bool json, bool color) : FJson(json), FLines(color) {}

    // Not const, as the line format it uses lives on from one message to the next. The results are
    // put one after another in the viewer's text with nothing between them, so each has to end its
    // own lines.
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
    // `quiet`: nothing goes to standard output; `web`: the page, when asked for.
    TViewer(asio::io_context& io, const std::string& path, TOutput output, bool quiet, TVtWebViewer* web)
        : FIo(io), FOutput(output), FQuiet(quiet), FWeb(web), FServer(io, path, Handlers(), kTexts) {}

    // An exception from Open reaches main's catch, which prints it and returns 1.
    void Listen() { FServer.Open(); }

    // Runs in the signal handler, on the thread of io.run. Closing the page cancels its keep-alive
    // timer and ends its streams; io.stop then makes run return even with work still queued, and
    // main flushes standard output and returns 0.
    void Stop() {
        FServer.Close();
        if (FWeb != nullptr) FWeb->Close();
        FIo.stop();
    }

private:
    // Texts for the two ways of failing to listen: the socket already held by another viewer, or
    // any other error; the %s places take the path, and in the second text the error too.
    static constexpr TVtLocalServerTexts kTexts{"another live viewer is already running (it listens on %s)",
                                                "cannot listen on %s: %s"};

    TVtLocalPacketHandlers Handlers() {
        TVtLocalPacketHandlers h;
        // The return value is the answer to the packet; the first argument is not used. An
        // exception from Format is caught as well, so a packet that decodes but cannot be
        // formatted is answered 0 and never reaches the pages. With --quiet the message goes only
        // to the pages, and Add drops it when no page is watching.
        h.Packet = [this](uint64_t, uint32_t dwData, std::span<const uint8_t> payload) -> uint32_t {
            try {
                const TVantrelMessage m = DecodeViewerPacket(dwData, payload);
                if (!FQuiet) FText += FOutput.Format(m);
                if (FWeb != nullptr) FWeb->Add(m);
                return 1;
            } catch (const std::exception& e) {
                std::cerr << "vtliveviewer: a packet could not be decoded: " << e.what() << "\n";
                return 0;
            }
        };
        // Only reports it; this handler has no part in closing the connection.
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
        // The pages get it too; that never waits for a browser.
        h.ReadHandled = [this] {
            // The pages are sent to before the early return, so they get their events also when
            // --quiet leaves FText empty.
            if (FWeb != nullptr) FWeb->Send();
            if (FText.empty()) return;
            // Standard output is not synced with C stdio (see main) and keeps a buffer, so without
            // the flush these lines could wait for later messages.
            std::cout << FText;
            std::cout.flush();
            // Emptied here so the next read starts with no text of its own.
            FText.clear();
        };
        return h;
    }

    asio::io_context& FIo;
    TOutput FOutput;
    bool FQuiet;
    TVtWebViewer* FWeb;
    // Filled by Packet, written out and emptied by ReadHandled.
    std::string FText;  // lines of the read being handled
    // Declared last: its handlers are made in the initializer list and use FOutput, FQuiet, FWeb
    // and FText, which are built before it because members are built in declaration order.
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
        "--web[=[ADDRESS:]PORT] also serves the messages to web browsers: a page at\n"
        "http://127.0.0.1:9480/ (the default address) with one row per message,\n"
        "filters, pause and details, fed by a stream of Server-Sent Events at /events\n"
        "(one JSON object per message, as --json prints it). The address must be an IP\n"
        "address; any other than loopback makes the messages readable from other\n"
        "machines: prefer an SSH tunnel (ssh -L 9480:127.0.0.1:9480 HOST). Port 0 picks\n"
        "a free port. The address served is said on standard error (\"page at ...\").\n"
        "Only requests addressed to an IP address or localhost are answered. A browser\n"
        "that falls more than 4 MiB behind is cut off (its page connects again).\n"
        "--quiet prints no messages on standard output.\n\n"
        "Exit status: 0 after an interruption, 1 when the viewer cannot listen (another\n"
        "viewer is listening, the folder cannot be used, the web address is taken), 2\n"
        "for a usage error.",
        "vtliveviewer"};
    app.add_flag("--json", json, "One JSON object per message, with every field");
    app.add_option("--color", colorText, "Category colours: auto (a 24-bit colour terminal, the default), always or never")
        ->type_name("WHEN")
        ->check(CLI::IsMember({"auto", "always", "never"}));
    app.add_option("--socket", socketPath, "Listen on this socket instead of the viewer's socket in the runtime folder")
        ->type_name("PATH");
    bool quiet = false;
    app.add_flag("--quiet", quiet, "Print no messages on standard output (with --web: the browser shows them)");
    std::string webText;
    CLI::Option* web = app.add_option("--web", webText,
                                      "Serve a page showing the messages, at 127.0.0.1:9480 unless given")
                           ->type_name("[ADDRESS:]PORT")
                           ->expected(0, 1);
    vt::tools::AddVersionFlag(app);
    // A value means the command line already decided the exit status; the program ends with it.
    if (const std::optional<int> status = vt::tools::ParseCommandLine(app, argc, argv)) return *status;

    std::optional<TVtListenEndpoint> webAt;
    // --web may come without a value (0 or 1 expected), so its count, not its text, tells whether
    // it was given.
    if (web->count() > 0) {
        if (webText.empty()) webText = std::string(VtWebViewerDefaultAddress);
        // A port alone is on loopback.
        webAt = ParseListenEndpoint(webText.find(':') == std::string::npos ? std::string("127.0.0.1:").append(webText) : webText);
        if (!webAt) {
            std::cerr << "vtliveviewer: --web: \"" << webText
                      << "\" is not [ADDRESS:]PORT (an IP address, IPv6 in brackets, and a port from 0 to 65535)\n";
            // 2, as for the other usage errors.
            return 2;
        }
    }

    // The option's check lets only these three words through, so anything not "always" or "never"
    // here is "auto".
    const TVtColorChoice choice = colorText == "always"  ? TVtColorChoice::Always
                                  : colorText == "never" ? TVtColorChoice::Never
                                                         : TVtColorChoice::Auto;
    // JSON is never coloured, whatever --color says.
    const TOutput output(json, !json && UseColor(choice, os::GetEnv("COLORTERM").value_or(""), os::StdoutIsTerminal()));

    // Printing to a closed pipe must fail quietly, not end the viewer.
    os::IgnoreBrokenPipeSignal();
    try {
        bool forService = false;
        if (socketPath.empty()) {
            const std::string folder = GetClientRuntimeFolder();
            socketPath = folder + VtLiveViewerSocketName;
            // Only the service's folder needs the socket shared with its group, below.
            forService = folder == VtServiceRuntimeFolder;
        }
        asio::io_context io;
        std::unique_ptr<TVtWebViewer> page;
        if (webAt) {
            // Made before the viewer and declared before it, so the viewer, which keeps only a raw
            // pointer to it, is destroyed first.
            page = std::make_unique<TVtWebViewer>(io);
            const asio::ip::tcp::endpoint at(asio::ip::make_address(webAt->Address), webAt->Port);
            try {
                // A failure here returns 1 before the local socket is opened, naming the endpoint
                // that was asked for.
                page->Listen(at);
            } catch (const std::system_error& e) {
                std::cerr << "vtliveviewer: cannot serve the page at " << WebEndpointText(at) << ": "
                          << e.code().message() << "\n";
                return 1;
            }
        }
        TViewer viewer(io, socketPath, output, quiet, page.get());
        viewer.Listen();
        // The service connects as its own user, a member of the folder's group.
        if (forService)
            if (const std::string why = os::ShareWithFolderGroup(socketPath); !why.empty())
                std::cerr << "vtliveviewer: the service cannot connect to " << socketPath << ": " << why << "\n";
        // Both signals end the viewer the same way; an error code, as when the wait is cancelled,
        // stops nothing.
        asio::signal_set signals(io, SIGINT, SIGTERM);
        signals.async_wait([&](const asio::error_code& ec, int) {
            if (!ec) viewer.Stop();
        });
        // LocalEndpoint gives the port actually bound, so "--web 0" shows the free port that was
        // picked.
        if (page) std::cerr << "vtliveviewer: page at http://" << WebEndpointText(page->LocalEndpoint()) << "/\n";
        std::cerr << "vtliveviewer: listening on " << socketPath << "\n";
        // Handles the local socket, the page and the signals on this one thread until Stop calls
        // io.stop.
        io.run();
    } catch (const std::exception& e) {
        // Any failure after parsing, such as the local socket not opening, ends with status 1.
        std::cerr << "vtliveviewer: " << e.what() << "\n";
        return 1;
    }
    // Whatever is still buffered for standard output goes out before the exit status 0.
    std::cout.flush();
    return 0;
}
