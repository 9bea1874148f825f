// vtsend: sends messages to a dispatcher, over its local socket, TCP or UDP.
//
//   vtsend "text"                      one message over the local socket
//   vtsend build done                  the words joined: one message "build done"
//   vtsend --count 1000 --tcp host x   a thousand messages, pipelined over TCP
//   make 2>&1 | vtsend --id Build      one message per line of standard input

#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "VtToolCommandLine.h"
#include "base/VtIntText.h"
#include "client/VtClientChannels.h"
#include "client/VtClientMessage.h"
#include "codec/VtClientFormats.h"
#include "core/VtFormatCodes.h"
#include "platform/VtOsTerminal.h"

namespace {

using namespace vt;

// Filled by the command line. The optional fields tell "not given" from "given empty": an empty
// --app is still set. TypeText stays text so that Run can read it with ParseInt32Text, hexadecimal
// included.
struct TOptions {
    std::vector<std::string> Words;
    std::string DispatchID;
    std::string TypeText = "0";
    std::string Category;
    std::string Details;
    std::optional<std::string> CategoryColor;
    std::optional<std::string> CategoryFontColor;
    std::optional<std::string> App;
    // From 1 to 4000000000, checked by the command line; 4000000000 fits in uint32_t.
    uint32_t Count = 1;
    std::optional<std::string> Register;
    std::optional<std::string> Replace;
    bool Unregister = false;
    // Checked against the five names by the command line, and turned into a format by
    // FormatFromName in Run.
    std::string Format = "packet";
    bool Local = false;
    std::optional<std::string> Tcp;
    std::optional<std::string> Udp;
    // From 0.001 to 86400, checked by the command line; OpenChannel turns it into whole
    // milliseconds.
    double TimeoutSeconds = 10;
};

// Thrown for anything wrong in what was asked; main reports it with a pointer to --help and
// returns 2, where other errors return 1.
class TUsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A host text that cannot be parsed is a usage error (exit 2), not a failure to reach the
// dispatcher.
TVtHostPort Address(const std::string& text, uint16_t defaultPort) {
    try {
        return ParseHostPort(text, defaultPort);
    } catch (const EVtClientError& e) {
        throw TUsageError(e.what());
    }
}

// "RRGGBB" (or "#RRGGBB") as a message stores a colour: 0x00BBGGRR.
int32_t ColorOption(const std::string& text) {
    // A leading '#' is dropped; what is left must be exactly six hexadecimal digits.
    const std::string_view hex = !text.empty() && text[0] == '#' ? std::string_view(text).substr(1) : text;
    if (hex.size() != 6 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos)
        throw TUsageError("\"" + text + "\" is no colour: give RRGGBB in hexadecimal, e.g. 2060C0");
    // Cannot throw: the check above leaves only six hexadecimal digits, at most 0xFFFFFF.
    const auto rgb = static_cast<uint32_t>(std::stoul(std::string(hex), nullptr, 16));
    // Red and blue change places. Example: "2060C0" is 0x2060C0; (0xC0 << 16) | 0x6000 | 0x20
    // gives 0x00C06020. The result is never negative, which Run's -1 for "not given" relies on.
    return static_cast<int32_t>(((rgb & 0xFF) << 16) | (rgb & 0xFF00) | ((rgb >> 16) & 0xFF));
}

std::unique_ptr<TVtChannel> OpenChannel(const TOptions& o) {
    // Truncates: 10 s gives 10000 ms, and the smallest allowed, 0.001 s, gives 1 ms.
    const auto timeout = std::chrono::milliseconds(static_cast<int64_t>(o.TimeoutSeconds * 1000));
    // The local socket is what remains when neither --tcp nor --udp is given, so --local changes
    // nothing here.
    if (o.Tcp) {
        const TVtHostPort hp = Address(*o.Tcp, VtDefaultTcpPort);
        return std::make_unique<TVtTcpChannel>(hp.Host, hp.Port, timeout);
    }
    if (o.Udp) {
        const TVtHostPort hp = Address(*o.Udp, VtDefaultUdpPort);
        return std::make_unique<TVtUdpChannel>(hp.Host, hp.Port, timeout);
    }
    return std::make_unique<TVtLocalChannel>(std::string(), timeout);
}

// The loose words as one text, joined with one blank; nothing without words.
std::optional<std::string> JoinedText(const std::vector<std::string>& words) {
    // No words gives no text, which differs from one empty word: vtsend "" sends a message with an
    // empty text.
    if (words.empty()) return std::nullopt;
    std::string text;
    for (const std::string& w : words) {
        // Compares addresses, not strings, so a blank goes before every word but the first even
        // when words repeat: {"build", "done"} gives "build done".
        if (&w != &words.front()) text += ' ';
        text += w;
    }
    return text;
}

// Exit status 0 only when the ID is bound to the destination asked for; any
// other answer is told on standard error in the dispatcher's own words.
int CheckRegistration(TVtChannel& channel, const std::string& id) {
    const TVtRegistrationAnswer a = channel.RegistrationResult(id);
    switch (a.State) {
        case vrsBound:
            return 0;
        // Here Text is the destination the ID stays bound to.
        case vrsKept:
            std::cerr << "vtsend: dispatch ID \"" << id << "\" was not registered: it stays bound to " << a.Text
                      << " (use --replace to bind it anew)\n";
            return 1;
        case vrsRefused:
            std::cerr << "vtsend: dispatch ID \"" << id << "\" was not registered:\n" << a.Text << "\n";
            return 1;
        case vrsNone:
            std::cerr << "vtsend: the dispatcher at " << channel.Peer() << " has no registration of dispatch ID \""
                      << id << "\" from this connection\n";
            return 1;
        // Any other state is a failure too; the text puts it down to a stopping or overloaded
        // dispatcher.
        default:
            std::cerr << "vtsend: the dispatcher at " << channel.Peer()
                      << " did not say what became of the registration of dispatch ID \"" << id
                      << "\" (it is stopping or overloaded)\n";
            return 1;
    }
}

int Run(const TOptions& o) {
    const std::optional<TVtPayloadFormat> format = FormatFromName(o.Format);
    if (!format) throw TUsageError("unknown format \"" + o.Format + "\"");
    // -1: not given, the message keeps its default.
    const int64_t back = o.CategoryColor ? ColorOption(*o.CategoryColor) : -1;
    const int64_t font = o.CategoryFontColor ? ColorOption(*o.CategoryFontColor) : -1;
    int32_t msgType = 0;
    // Read here rather than by the command line, so the type can be written in hexadecimal after $
    // or 0x; anything outside 32 bits is a usage error.
    if (ParseInt32Text(o.TypeText, msgType) != TIntTextResult::Ok)
        throw TUsageError("--type needs a 32-bit integer, not \"" + o.TypeText + "\"");
    const std::optional<std::string> text = JoinedText(o.Words);
    const bool binding = o.Register || o.Replace || o.Unregister;
    // Standard input is read for "-", and, as logger does, when nothing else
    // is asked and it is not a terminal; a registration alone never waits
    // for input.
    const bool fromStdin = (text && *text == "-") || (!text && !binding && !os::StdinIsTerminal());
    if (!text && !binding && !fromStdin)
        throw TUsageError(
            "nothing to send: give a message text, \"-\" for standard input, --register, --replace or --unregister");
    // A count repeats one text, and there is none to repeat when the lines come from standard
    // input.
    if (fromStdin && o.Count != 1) throw TUsageError("--count cannot be used with standard input");
    if (binding && o.DispatchID.empty())
        throw TUsageError("--register, --replace and --unregister need the dispatch ID (--id)");
    // --replace already binds as --register does, after removing the old binding.
    if (o.Register && o.Replace) throw TUsageError("--register and --replace cannot be used together");
    if (o.Udp && *format != TVtPayloadFormat::Packet)
        throw TUsageError("UDP carries only the packet format, not " + o.Format);
    // The check after binding needs an answer, which UDP cannot give; --unregister alone needs
    // none and stays allowed.
    if (o.Udp && (o.Register || o.Replace))
        throw TUsageError(
            "UDP has no answers, so the result of --register or --replace cannot be learnt there: use the local "
            "socket or --tcp");

    TVtMessageBuilder builder;
    // Without --app the builder's own identity is left as it is.
    if (o.App) builder.Identity().AppName = *o.App;
    // Set even when empty; --id is only required for the binding options.
    builder.SetDispatchID(o.DispatchID);

    std::unique_ptr<TVtChannel> channel = OpenChannel(o);
    // Over TCP, messages are pipelined: replies are read while later messages
    // are written. The local socket answers each packet before the next.
    const bool pipelined = o.Tcp.has_value();
    const auto send = [&](const TVantrelMessage& m) {
        if (pipelined)
            channel->PostMessage(m, *format);
        else
            channel->SendMessage(m, *format);
    };
    // A channel that cannot carry the chosen format is a usage error, exit 2.
    if (!channel->Accepts(*format))
        throw TUsageError("the " + o.Format + " format cannot be sent over " + channel->Peer() +
                          ": the dispatcher does not read it there");
    const auto entry = [&](std::string_view text) {
        // A new message each time, with the same type, details and category; the colours are set
        // only when given.
        TVantrelMessage m = builder.LogEntry(msgType, text, o.Details, o.Category);
        if (back >= 0) m.SetCategoryColor(static_cast<int32_t>(back));
        if (font >= 0) m.SetCategoryFontColor(static_cast<int32_t>(font));
        return m;
    };
    if (o.Register || o.Replace) {
        // Removed first, then bound, on one connection; the other way round, the removal would
        // take away the new binding.
        if (o.Replace) send(builder.Unregistration());
        send(builder.Registration(o.Register ? *o.Register : *o.Replace));
        // Nothing more is sent once the binding is not the one asked for.
        if (const int status = CheckRegistration(*channel, o.DispatchID); status != 0) return status;
    }

    if (fromStdin) {
        std::string line;
        while (std::getline(std::cin, line)) {
            // Lines ended with CR LF lose the CR too, so piped text from such files carries no
            // stray control character.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            send(entry(line));
            // Deliver at once when no more input is waiting, so that a slow
            // producer's lines arrive as they are written.
            if (pipelined && std::cin.rdbuf()->in_avail() <= 0) channel->Push();
        }
        // End of input ends the loop without setting bad, so only a failed read gets here.
        if (std::cin.bad()) throw EVtClientError("Reading standard input failed");
    } else if (text) {
        // Each round builds a fresh message from the same text; --count has been held to 1 for
        // standard input above.
        for (uint32_t i = 0; i < o.Count; ++i) send(entry(*text));
    }
    // After every message, so they all still go out under the binding.
    if (o.Unregister) send(builder.Unregistration());
    // Last, so everything posted goes out before exit status 0; a failure here is thrown to main,
    // status 1.
    channel->Flush();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::ios::sync_with_stdio(false);
    TOptions o;
    CLI::App app{
        "Sends messages to a Vantrel dispatcher.\n\n"
        "The message text is the positional arguments, joined with one blank (vtsend a b\n"
        "sends \"a b\"); \"-\" sends one message per line of standard input, so any\n"
        "program's output can be piped in. Without a text, standard input is read the\n"
        "same way when it is not a terminal, unless --register, --replace or\n"
        "--unregister is given: a registration alone never reads standard input.\n\n"
        "With --register the dispatch ID (--id) is first bound to a destination string;\n"
        "vtsend then asks the dispatcher what became of it and goes on only when the ID\n"
        "is bound to that destination. Otherwise it prints the dispatcher's error texts\n"
        "(or the destination the ID stays bound to) and exits with 1, sending nothing\n"
        "more. --replace DEST first removes the ID's binding, then binds it to DEST and\n"
        "checks the result the same way. With --unregister the binding is removed after\n"
        "the messages were sent. UDP has no answers: --register and --replace need the\n"
        "local socket or TCP.\n\n"
        "Channels: the dispatcher's local socket (default: VtDispatcher.sock in the\n"
        "runtime folder, VANTREL_RUNTIME_DIR or $XDG_RUNTIME_DIR/vantrel or\n"
        "/tmp/vantrel-<uid>; the system service's /run/vantrel when you run no\n"
        "dispatcher of your own), TCP (default port 3434) or UDP (default port 3435).\n"
        "The local socket and TCP answer every message; vtsend waits for the answers\n"
        "and fails when one is missing. UDP has no answers.\n\n"
        "Formats: packet (UTF-8 transport packet, every channel), compressed (zlib\n"
        "packet; local, TCP), binary (binary message record; local, TCP), xml (UTF-8 XML;\n"
        "TCP only), xml16 (UTF-16LE XML; local only).\n\n"
        "Exit status: 0 when everything was sent and answered (and a registration made),\n"
        "1 when the dispatcher could not be reached, did not answer or did not bind the\n"
        "ID as asked, 2 for a usage error.",
        "vtsend"};
    app.add_option("text", o.Words,
                   "Message text (several words are joined with one blank), or \"-\" to read standard input "
                   "(one message per line)");
    app.add_option("--id", o.DispatchID, "Dispatch ID of the messages (selects their destinations)");
    app.add_option("--type", o.TypeText, "Message type code (default 0; hexadecimal after $ or 0x)");
    app.add_option("--category", o.Category, "Category of the messages");
    app.add_option("--details", o.Details, "Details text of the messages");
    app.add_option("--category-color", o.CategoryColor,
                   "Background colour of the category, RRGGBB in hexadecimal (FFFFFF: none, the default)")
        ->type_name("RRGGBB");
    app.add_option("--category-font-color", o.CategoryFontColor,
                   "Text colour of the category, RRGGBB in hexadecimal (000000: none, the default)")
        ->type_name("RRGGBB");
    app.add_option("--app", o.App, "Application name (default: vtsend)");
    app.add_option("--count", o.Count, "Send the message this many times (default 1)")->check(CLI::Range(1u, 4000000000u));
    app.add_option("--register", o.Register,
                   "First bind the dispatch ID to this destination string (message type 91), "
                   "e.g. \"Viewer,File[Path=$(Logs)/app.vtl]\"; fails (exit 1, the dispatcher's error on "
                   "standard error) unless the ID is then bound to it");
    app.add_option("--replace", o.Replace,
                   "Remove the dispatch ID's binding and bind it to this destination string in one step, "
                   "then check the result as --register does");
    app.add_flag("--unregister", o.Unregister, "Finally remove the binding of the dispatch ID (message type 92)");
    app.add_option("--format", o.Format, "Payload format: packet, compressed, binary, xml or xml16 (default packet)")
        ->check(CLI::IsMember({"packet", "compressed", "binary", "xml", "xml16"}));
    auto* local = app.add_flag("--local", o.Local, "Send over the dispatcher's local socket (the default)");
    auto* tcp = app.add_option("--tcp", o.Tcp, "Send over TCP to HOST[:PORT] (port 3434 by default; IPv6 as [::1]:3434)");
    auto* udp = app.add_option("--udp", o.Udp, "Send over UDP to HOST[:PORT] (port 3435 by default; packet format only)");
    // At most one of the three can be given; none means the local socket.
    local->excludes(tcp)->excludes(udp);
    tcp->excludes(udp);
    // From 1 ms to a day; OpenChannel converts it to milliseconds.
    app.add_option("--timeout", o.TimeoutSeconds, "Seconds to wait for the dispatcher's answers (default 10)")
        ->check(CLI::Range(0.001, 86400.0));
    vt::tools::AddVersionFlag(app);
    // A value means the command line already decided the exit status; the program ends with it.
    if (const std::optional<int> status = vt::tools::ParseCommandLine(app, argc, argv)) return *status;
    try {
        // Usage errors end with 2; anything else thrown by Run, such as a dispatcher that cannot
        // be reached, ends with 1.
        return Run(o);
    } catch (const TUsageError& e) {
        std::cerr << "vtsend: " << e.what() << "\n" << "Run with --help for more information.\n";
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "vtsend: " << e.what() << "\n";
        return 1;
    }
}
