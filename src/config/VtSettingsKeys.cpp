/*
 * Keeps the settings file's sections, keys, header and alias example in constant tables. The
 * lookups used by the settings check and the template writer both read these tables.
 * VtSettingsTemplate writes the sections in kSections order and, under each, the section's
 * explanation, its examples and then its keys in kKeys order. A key is placed under a section only
 * when its Section text matches the section's Name exactly, letter case included. The lookups
 * FindSettingsSection and IsListedSettingsKey, by contrast, ignore letter case.
 */
#include "config/VtSettingsKeys.h"

#include "base/VtText.h"

namespace vt {
namespace {

// Written below their section as commented lines, such as ";Debug=1", unless VtSettingsTemplate
// replaces them.
constexpr std::string_view kCategoryExamples[] = {"Debug=1", "Audit=0"};
constexpr std::string_view kFolderExamples[] = {"Logs=/var/log/myapp"};

// The order here is the template's section order. A key whose Section matches no Name here is
// never written to the template. AnyKey is true only for Categories and NamedPaths.
constexpr TVtSettingsSection kSections[] = {
    {"Settings", false, "", {}},
    {"Ports", false, "", {}},
    {"Categories", true,
     "One key per message category: 1 drops the messages of that category, 0 lets them through.",
     kCategoryExamples},
    {"NamedPaths", true,
     "Folder variables, one key per folder, used as $(Name) in the Path of a File destination.", kFolderExamples},
    {"Dispatcher", false, "", {}},
    {"Shutdown", false, "", {}},
    {"Queue", false,
     "Messages waiting for their destinations. Above either limit local and TCP senders are held back "
     "and UDP messages are dropped.",
     {}},
    {"Security", false,
     "What senders on other machines may do. The local channel is always trusted. A sender outside "
     "TrustedAddresses may register only the destinations in RemoteDestinations, and may not ask for a "
     "reload.",
     {}},
    {"TLS", false,
     "The TLS receiver: the TCP port's frames over TLS, on the BindAddress of [Ports]. Certificate and "
     "PrivateKey are PEM files (the key unencrypted, readable by the dispatcher's user only).",
     {}},
    {"Monitoring", false,
     "Whoever reaches the endpoint sees the counters and the bindings (passwords masked): keep it on "
     "loopback or a private network.",
     {}},
};

// The blocked set's default: no message kind blocked, one "0" per kind.
constexpr std::string_view kNoKindBlocked = "00000000000000000000000000000000000000000000000";

constexpr TVtSettingsKey kKeys[] = {
    {"Settings", "UIMode", "0", "User interface mode: 0 stealth, 1 restricted, 2 unrestricted."},
    {"Ports", "MonitorPorts", "1", "1 listens for other machines on the TCP and UDP ports below, 0 does not."},
    {"Ports", "TCPPort", "3434", "TCP port, 0 to 65535 (0: one the system picks); the switch -TCPPort=N wins."},
    {"Ports", "UDPPort", "3435", "UDP port, 0 to 65535 (0: one the system picks); the switch -UDPPort=N wins."},
    {"Ports", "BindAddress", "",
     "IPv4 and IPv6 addresses (comma-separated) the TCP and UDP ports listen on; empty: every address. "
     "The switch -BindAddress=LIST wins."},
    {"Ports", "MaxConnections", "20000",
     "Most open connections the TCP port serves, and the TLS port as many, 1 to 1000000; further ones "
     "are closed at once, with one warning while that lasts."},
    {"NamedPaths", "RestrictFolders", "0", "1 allows log files only inside the folders above, 0 anywhere."},
    {"Dispatcher", "Disabled", "0", "1 accepts no messages at all, 0 works as usual."},
    {"Dispatcher", "BlockedMessages", kNoKindBlocked,
     "One character per message type 0 to 46, in order: 1 drops messages of that type, 0 lets them through."},
    {"Shutdown", "DrainSeconds", "5",
     "At a stop, seconds the destinations get to deliver what they hold; what is left then goes to a spool "
     "or is counted in the log."},
    {"Queue", "MaxMessages", "65536", "Most messages waiting, 1 to 2147483647."},
    {"Queue", "MaxMegabytes", "256", "Most memory the waiting messages take, in MiB, 1 to 1048576."},
    {"Security", "TrustedAddresses", "127.0.0.0/8,::1",
     "Trusted TCP and UDP senders: addresses and CIDR ranges (IPv4 or IPv6), separated by \",\"."},
    {"Security", "RemoteDestinations", "*",
     "Destination names the other senders may register, separated by \",\" (Viewer, File, TCP, UDP, HTTP, Kafka, OTLP, "
     "Alias); * allows every one, Alias the aliases defined in this file."},
    {"TLS", "Port", "0", "TLS port, 1 to 65535; 0 does not listen."},
    {"TLS", "Certificate", "", "The server's certificate (PEM), its chain after it. Required when Port is set."},
    {"TLS", "PrivateKey", "", "The certificate's private key (PEM). Required when Port is set."},
    {"TLS", "ClientCA", "",
     "Certificate authority (PEM) that must have signed a client's certificate; empty: no client "
     "certificate is asked for."},
    {"TLS", "TrustClientCertificates", "0",
     "1: a sender whose client certificate verified against ClientCA is trusted, as the TrustedAddresses "
     "of [Security] are; 0: trust goes by address."},
    {"Monitoring", "Address", "",
     "ADDRESS:PORT of the HTTP endpoint for /metrics (Prometheus), /health and /bindings; empty: none. "
     "The switch -Monitoring=ADDRESS:PORT wins.",
     "127.0.0.1:9434"},
};

constexpr std::string_view kHeader[] = {
    "Vantrel Dispatcher settings.",
    "Lines that start with \";\" are comments; a \";\" after a value belongs to the value.",
    "Every key below holds its default. Change a value, then send the dispatcher",
    "SIGHUP (or restart it); \"vtdispatcher --check\" lists mistakes with their lines.",
};

constexpr std::string_view kAliasExample[] = {
    "A destination alias: an application that registers Alias[Name=Team] gets this",
    "destination string. Any section other than the ones above must be an alias.",
};
// The alias example's Path uses $(Logs), the folder variable that kFolderExamples shows or that a
// given logs folder defines.
constexpr std::string_view kAliasLines[] = {"[Team]", "DestinationDetails=File[Path=$(Logs)/team.vtl;MaxSize=1024]"};

bool IsRestrictFoldersKey(const TVtSettingsKey& key) {
    // An exact comparison is enough because it is only given entries of kKeys, whose spelling is
    // fixed.
    return key.Section == "NamedPaths" && key.Name == "RestrictFolders";
}

// Every line the template writes ends in CR LF, empty lines included.
void Line(std::string& out, std::string_view text) { out.append(text).append("\r\n"); }

// An explanation.
void Comment(std::string& out, std::string_view text) {
    out.append("; ");
    Line(out, text);
}

// An example line: taking away the ";" makes it count.
void CommentedOut(std::string& out, std::string_view text) {
    out.push_back(';');
    Line(out, text);
}

}  // namespace

std::span<const TVtSettingsSection> VtSettingsSections() { return kSections; }
std::span<const TVtSettingsKey> VtSettingsKeys() { return kKeys; }

// A linear search that returns the first section whose name matches, ignoring letter case.
const TVtSettingsSection* FindSettingsSection(std::string_view name) {
    for (const TVtSettingsSection& s : kSections)
        if (SameTextCI(s.Name, name)) return &s;
    return nullptr;
}

bool IsListedSettingsKey(std::string_view section, std::string_view key) {
    for (const TVtSettingsKey& k : kKeys)
        if (SameTextCI(k.Section, section) && SameTextCI(k.Name, key)) return true;
    return false;
}

bool IsUsableTemplateFolder(std::string_view folder) {
    // An empty or relative folder is refused. Bytes from 0x80 up are allowed, so UTF-8 folder
    // names pass.
    if (folder.empty() || folder.front() != '/') return false;
    for (const char c : folder)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
    return true;
}

std::string VtSettingsTemplate(std::string_view logsFolder) {
    // The output starts with the UTF-8 byte-order mark, followed by the header as "; " comment
    // lines.
    std::string out = "\xEF\xBB\xBF";
    for (const std::string_view h : kHeader) Comment(out, h);
    for (const TVtSettingsSection& section : kSections) {
        // Each section is preceded by an empty line and written as "[Name]".
        Line(out, "");
        out.push_back('[');
        out.append(section.Name);
        Line(out, "]");
        if (!section.Explanation.empty()) Comment(out, section.Explanation);
        for (const std::string_view example : section.Examples) {
            // A folder given for Logs replaces the example of the same name.
            if (!logsFolder.empty() && example.starts_with("Logs=")) {
                out.append("Logs=").append(logsFolder);
                Line(out, "");
            } else {
                CommentedOut(out, example);
            }
        }
        for (const TVtSettingsKey& key : kKeys) {
            if (key.Section != section.Name) continue;
            Comment(out, key.Explanation);
            if (!key.Example.empty()) {
                CommentedOut(out, std::string(key.Name) + "=" + std::string(key.Example));
                // The default is never written for such a key, so loading the template leaves the
                // key unset.
                continue;
            }
            // For example, "TCPPort=3434" followed by CR LF. An empty default gives a bare
            // "BindAddress=".
            out.append(key.Name).push_back('=');
            // A template naming its Logs folder is a service's: its log files
            // stay inside that folder, the one its sandbox lets it write to.
            Line(out, !logsFolder.empty() && IsRestrictFoldersKey(key) ? std::string_view("1") : key.Default);
        }
    }
    // After the last section come an empty line and the alias example. Its section and key lines
    // are commented out, so loading the template defines no alias.
    Line(out, "");
    for (const std::string_view text : kAliasExample) Comment(out, text);
    for (const std::string_view text : kAliasLines) CommentedOut(out, text);
    return out;
}

}  // namespace vt
