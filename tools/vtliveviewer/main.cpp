// vtliveviewer: the live viewer. Listens on the viewer's local socket and
// prints every message that arrives there, one line each, or as JSON.

#include <CLI/CLI.hpp>
#include <array>
#include <csignal>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "client/VtMessageLines.h"
#include "config/VantrelPlatform.h"
#include "core/VtErrors.h"
#include "platform/VtOs.h"
#include "platform/VtOsProcess.h"
#include "platform/VtOsTerminal.h"
#include "receivers/VtAsio.h"
#include "receivers/VtFraming.h"

namespace {

using namespace vt;
using asio::local::stream_protocol;

struct TOutput {
    bool Json = false;
    bool Color = false;

    std::string Format(const TVantrelMessage& m) const { return Json ? JsonMessageLine(m) : ReadableLines(m, Color); }
};

// One sender's connection: packets are read, printed and answered one
// after the other, the answer going out once the message has been printed.
class TSession : public std::enable_shared_from_this<TSession> {
public:
    TSession(stream_protocol::socket socket, const TOutput& output) : FSocket(std::move(socket)), FOutput(output) {}

    void Read() {
        auto self = shared_from_this();
        FSocket.async_read_some(asio::buffer(FBuffer), [self](const asio::error_code& ec, size_t n) {
            if (ec) return;  // the sender closed the connection, or the viewer is stopping
            self->Handle(n);
        });
    }

private:
    void Handle(size_t n) {
        const uint8_t* p = FBuffer.data();
        const uint8_t* const end = p + n;
        FReplies.clear();
        std::string text;
        while (p < end) {
            const TVtLocalPacketResult r = FReader.Parse(p, end);
            if (r == lprNeedMore) break;
            if (r == lprTooLarge) {
                std::cerr << "vtliveviewer: a packet of " << FReader.CbData() << " bytes is above the limit of "
                          << FReader.MaxPayload() << " bytes; the connection is closed\n";
                asio::error_code ignored;
                FSocket.close(ignored);
                Print(text);
                return;
            }
            ++FPackets;
            uint32_t result = 1;
            try {
                text += FOutput.Format(DecodeViewerPacket(FReader.DwData(), FReader.Payload()));
            } catch (const std::exception& e) {
                std::cerr << "vtliveviewer: packet " << FPackets << " of a connection could not be decoded: " << e.what()
                          << "\n";
                result = 0;
            }
            for (int i = 0; i < 4; ++i) FReplies.push_back(static_cast<uint8_t>(result >> (8 * i)));
        }
        Print(text);
        if (FReplies.empty()) {
            Read();
            return;
        }
        auto self = shared_from_this();
        asio::async_write(FSocket, asio::buffer(FReplies), [self](const asio::error_code& ec, size_t) {
            if (!ec) self->Read();
        });
    }

    static void Print(const std::string& text) {
        if (text.empty()) return;
        std::cout << text;
        std::cout.flush();
    }

    stream_protocol::socket FSocket;
    const TOutput& FOutput;
    TVtLocalPacketReader FReader;
    std::array<uint8_t, 65536> FBuffer{};
    std::vector<uint8_t> FReplies;
    uint64_t FPackets = 0;
};

class TViewer {
public:
    TViewer(asio::io_context& io, std::string path, TOutput output)
        : FIo(io), FPath(std::move(path)), FOutput(output), FAcceptor(io) {}

    // Binds the socket. A socket file that someone answers on belongs to a
    // running viewer and is left alone; one that nobody answers on is left
    // over from a viewer that did not end cleanly and is replaced.
    void Listen() {
        if (os::PathExists(FPath)) {
            stream_protocol::socket probe(FIo);
            asio::error_code ec;
            probe.connect(stream_protocol::endpoint(FPath), ec);
            if (!ec) throw EVtError("another live viewer is already running (it listens on " + FPath + ")");
            os::RemoveFile(FPath);
        }
        asio::error_code ec;
        FAcceptor.open(stream_protocol(), ec);
        if (!ec) FAcceptor.bind(stream_protocol::endpoint(FPath), ec);
        if (ec == asio::error::address_in_use)
            throw EVtError("another live viewer is already running (it listens on " + FPath + ")");
        if (!ec) FAcceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) throw EVtError("cannot listen on " + FPath + ": " + ec.message());
        FBound = true;
        Accept();
    }

    void Stop() {
        asio::error_code ignored;
        FAcceptor.close(ignored);
        FIo.stop();
    }

    // Removes the socket file this viewer created.
    ~TViewer() {
        if (FBound) os::RemoveFile(FPath);
    }

private:
    void Accept() {
        FAcceptor.async_accept([this](const asio::error_code& ec, stream_protocol::socket socket) {
            if (ec == asio::error::operation_aborted || !FAcceptor.is_open()) return;
            if (!ec) std::make_shared<TSession>(std::move(socket), FOutput)->Read();
            Accept();
        });
    }

    asio::io_context& FIo;
    const std::string FPath;
    const TOutput FOutput;
    stream_protocol::acceptor FAcceptor;
    bool FBound = false;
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
        "the viewer and none is running.",
        "vtliveviewer"};
    app.add_flag("--json", json, "One JSON object per message, with every field");
    app.add_option("--color", colorText, "Category colours: auto (a 24-bit colour terminal), always or never")
        ->check(CLI::IsMember({"auto", "always", "never"}));
    app.add_option("--socket", socketPath, "Listen on this socket instead of the viewer's socket in the runtime folder");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    }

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
