/*
 * Turns the program's argument list into switches spelled one way, and stops at the first argument
 * that cannot be used. Each argument is split into a prefix, a name, and an optional value after
 * the first "=". The name is looked up in kSwitches and the value is checked against the rule's
 * kind. The switch is then pushed as "-Means" or "-Means=value". A last check after the loop makes
 * sure html came together with help-destinations.
 */
#include "host/VtHostCommandLine.h"

#include <optional>

#include "base/VtText.h"
#include "client/VtMessageLines.h"

namespace vt {

namespace {

// OrNext is the only kind that may take the following argument as its value; every other kind
// takes a value only after "=".
enum class TValueRule {
    None,      // "-check"
    Required,  // "-LogFile=PATH"
    OrNext,    // "--help-topic NAME" or "--help-topic=NAME"
    Optional,  // "--settings-template" or "--settings-template=FOLDER"
};

struct TSwitchRule {
    std::string_view Name;
    TValueRule Value;
    // Aliases set this: "h" and "?" are passed on as help, so "/?" becomes "-help".
    std::string_view Means = Name;  // the name it is passed on as
};

constexpr TSwitchRule kSwitches[] = {
    {hostswitch::TCPPort, TValueRule::Required},
    {hostswitch::UDPPort, TValueRule::Required},
    {hostswitch::BindAddress, TValueRule::Required},
    {hostswitch::Monitoring, TValueRule::Required},
    {hostswitch::LogFile, TValueRule::Required},
    {hostswitch::Settings, TValueRule::Required},
    {hostswitch::Check, TValueRule::None},
    {hostswitch::SettingsTemplate, TValueRule::Optional},
    {hostswitch::HelpTopic, TValueRule::OrNext},
    {hostswitch::HelpDestinations, TValueRule::None},
    {hostswitch::Html, TValueRule::None},
    {hostswitch::Help, TValueRule::None},
    {"h", TValueRule::None, hostswitch::Help},
    {"?", TValueRule::None, hostswitch::Help},
    {hostswitch::Version, TValueRule::None},
};

// A linear search in which the first matching entry wins; no entry has an empty name, so a bare
// "-" or "--=x" comes back as an unknown switch.
const TSwitchRule* FindRule(std::string_view name) {
    for (const TSwitchRule& r : kSwitches)
        if (SameTextAscii(r.Name, name)) return &r;
    return nullptr;
}

// The argument's text for an error message: quoted, and escaped where it
// holds control characters, so that the message stays one readable line.
std::string Quoted(std::string_view arg) {
    std::string out = "\"";
    AppendForTerminal(out, arg);
    return out + "\"";
}

}  // namespace

TVtHostArguments CheckHostArguments(const std::vector<std::string>& args) {
    TVtHostArguments result;
    std::string html;  // as typed, for the error text
    bool helpDestinations = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        size_t prefix = 0;
        // The two-dash test comes first; otherwise "--check" would match "-" and leave "-check" as
        // the name.
        if (arg.starts_with("--")) {
            prefix = 2;
        } else if (arg.starts_with("-") || arg.starts_with("/")) {
            prefix = 1;
        } else {
            result.Error = "unexpected argument " + Quoted(arg) + " (switches start with -, -- or /)";
            return result;
        }
        const std::string_view body = arg.substr(prefix);
        // Only the first "=" splits: "-Settings=a=b" has the value "a=b".
        const size_t eq = body.find('=');
        const std::string_view name = body.substr(0, eq);
        std::optional<std::string_view> value;
        if (eq != std::string_view::npos) value = body.substr(eq + 1);

        const TSwitchRule* rule = FindRule(name);
        if (rule == nullptr) {
            // Only the prefix and the name are quoted, so a value after "=" is never echoed in the
            // error.
            result.Error = "unknown switch " + Quoted(arg.substr(0, prefix + name.size()));
            return result;
        }
        // Errors name the switch with the typed prefix but the table's spelling: "/CHECK=1" is
        // reported as "/check".
        const std::string shown = std::string(arg.substr(0, prefix)) + std::string(rule->Name);
        if (rule->Value == TValueRule::None && value) {
            result.Error = "the switch " + shown + " takes no value";
            return result;
        }
        if (rule->Value == TValueRule::Optional && value && value->empty()) {
            result.Error = "the switch " + shown + " needs a value after \"=\" (" + shown + "=VALUE) or none";
            return result;
        }
        // The next argument is taken whatever it looks like: in "--help-topic --check" the topic
        // is "--check", and the loop skips it.
        if (rule->Value == TValueRule::OrNext && !value && i + 1 < args.size()) value = args[++i];
        if ((rule->Value == TValueRule::Required || rule->Value == TValueRule::OrNext) && (!value || value->empty())) {
            result.Error = "the switch " + shown + " needs a value (" + shown +
                           (rule->Value == TValueRule::OrNext ? " VALUE" : "=VALUE") + ")";
            return result;
        }
        std::string normalized(1, '-');
        normalized.append(rule->Means);
        if (value) normalized.append(1, '=').append(*value);
        result.Switches.push_back(std::move(normalized));
        if (rule->Name == hostswitch::Html) html = shown;
        if (rule->Name == hostswitch::HelpDestinations) helpDestinations = true;
    }
    // Checked after the loop, so the order of the two switches does not matter; on this error no
    // switch is returned at all.
    if (!html.empty() && !helpDestinations) {
        result.Error = "the switch " + html + " is only valid together with --help-destinations";
        result.Switches.clear();
    }
    return result;
}

}  // namespace vt
