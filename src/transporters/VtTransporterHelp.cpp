/*
 * Builds the help on destination strings from a span of transporter classes, either as one HTML
 * page or as plain text wrapped for a terminal. Both forms start with a fixed introduction, list
 * every class's destination name, then give each class a section with its help text and the
 * options its table shows through ForEachVisible. The HTML form escapes every name, help text and
 * default. The text form moves a trailing "Example: " out of a class's help onto lines of its own.
 * The overloads without arguments use TransporterClasses().
 */
#include "transporters/VtTransporterHelp.h"

#include <algorithm>
#include <iterator>

#include "base/VtText.h"

namespace vt {
namespace {

// Text has no return of its own; it breaks out to the final return, so any value the switch does
// not return for is also shown as "text".
std::string_view TypeName(TVtOptionType t) {
    switch (t) {
        case TVtOptionType::Integer:
            return "integer";
        case TVtOptionType::Boolean:
            return "True or False";
        case TVtOptionType::Text:
            break;
    }
    return "text";
}

// The same introduction as kTextIntro, in HTML, so a change to the rules belongs in both.
constexpr std::string_view kHead = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Vantrel Dispatcher: destination strings</title>
<link rel="stylesheet" href="vantrel.css">
</head>
<body>
<p class="nav"><a href="index.html">Contents</a></p>
<h1>Destination strings</h1>
<p>An application binds its dispatch ID to destinations by sending a registration
message whose text is a <em>destination string</em>. Every later message with that
dispatch ID goes to those destinations until the application unregisters it.</p>
<pre>Viewer,File[Path=$(Logs)/app.vtl;MaxSize=1024]</pre>
<ul>
<li>Destinations are separated by <code>,</code>. Each is a name, written exactly as
below (letter case counts), optionally followed by its options in square brackets.</li>
<li>Options are <code>Name=Value</code> items separated by <code>;</code>. Option names
ignore letter case. An option given twice takes its first value. Brackets nest, so a
value may itself hold brackets.</li>
<li>Integer values are decimal, or hexadecimal after <code>$</code> or <code>0x</code>;
Boolean values are <code>True</code> or <code>False</code> (any letter case).</li>
<li>An unknown destination, an unknown option or a Boolean that is neither True nor False
makes that destination invalid: it is reported in the dispatcher log and left out; the
others still work.</li>
<li><code>Alias[Name=X]</code> as the first destination stands for the destination string
kept in the settings file under <code>[X]</code>, key <code>DestinationDetails</code>
(see <a href="settings.html">the settings file</a>).</li>
</ul>
)";

// Element 0 is the opening paragraph, printed before the example line. The others are "- "
// bullets, wrapped with a two-column hanging indent so that later lines line up after the "- ".
constexpr std::string_view kTextIntro[] = {
    "An application binds its dispatch ID to destinations by sending a registration "
    "message whose text is a destination string. Every later message with that dispatch "
    "ID goes to those destinations until the application unregisters it.",
    "- Destinations are separated by \",\". Each is a name, written exactly as below "
    "(letter case counts), optionally followed by its options in square brackets.",
    "- Options are Name=Value items separated by \";\". Option names ignore letter case. "
    "An option given twice takes its first value. Brackets nest, so a value may itself "
    "hold brackets.",
    "- Integer values are decimal, or hexadecimal after $ or 0x; Boolean values are True "
    "or False (any letter case).",
    "- An unknown destination, an unknown option or a Boolean that is neither True nor "
    "False makes that destination invalid: it is reported in the dispatcher log and left "
    "out; the others still work.",
    "- Alias[Name=X] as the first destination stands for the destination string kept in "
    "the settings file under [X], key DestinationDetails.",
};

constexpr size_t kTextWidth = 79;

// Appends `text` wrapped at blanks to lines of at most kTextWidth columns,
// the first line indented by `first` blanks and the others by `rest`. A word
// longer than a line stands on a line of its own.
void AppendWrapped(std::string& out, std::string_view text, size_t first, size_t rest) {
    // The first line uses `first`; from the first wrap on, every line uses `rest`.
    size_t indent = first;
    size_t column = 0;
    while (!text.empty()) {
        // Leading blanks are skipped, so a run of blanks between words becomes a single blank in
        // the output.
        const size_t start = text.find_first_not_of(' ');
        if (start == std::string_view::npos) break;
        text.remove_prefix(start);
        // find gives npos for the last word, and min clamps that to the text's length.
        const size_t end = std::min(text.find(' '), text.size());
        const std::string_view word = text.substr(0, end);
        // The check is skipped at the start of a line, so a word longer than a line is not
        // preceded by an empty line. Example: at column 76 a 3-letter word needs 76+1+3=80 > 79
        // columns, so it starts a new line.
        if (column > 0 && column + 1 + word.size() > kTextWidth) {
            out.push_back('\n');
            column = 0;
            indent = rest;
        }
        if (column == 0) {
            out.append(indent, ' ');
            column = indent;
        } else {
            out.push_back(' ');
            ++column;
        }
        out += word;
        column += word.size();
        text.remove_prefix(end);
    }
    // Every call ends its text with a newline, even for empty or all-blank text.
    out.push_back('\n');
}

}  // namespace

// Works byte by byte, so UTF-8 sequences pass through unchanged. A "&" that was already escaped is
// escaped again, so "&amp;" becomes "&amp;amp;".
std::string HtmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

std::string DestinationsHelpPage(std::span<const TVtTransporterClass> classes) {
    std::string page(kHead);
    // An index of links. Each "#name" target matches the id of the heading below, because both use
    // the same escaped name.
    page += "<h2>Destinations</h2>\n<ul>\n";
    for (const TVtTransporterClass& c : classes) {
        const std::string name = HtmlEscape(c.DestinationName);
        page += "<li><a href=\"#" + name + "\">" + name + "</a></li>\n";
    }
    page += "</ul>\n";
    for (const TVtTransporterClass& c : classes) {
        const std::string name = HtmlEscape(c.DestinationName);
        page += "<h2 id=\"" + name + "\">" + name + "</h2>\n";
        if (!c.Help.empty()) page += "<p>" + HtmlEscape(c.Help) + "</p>\n";
        page += "<table>\n<tr><th>Option</th><th>Type</th><th>Default</th><th>Meaning</th></tr>\n";
        // The class's own options first, then those of its bases.
        if (c.Options != nullptr) {
            // An empty default is shown as "(none)". TypeName gives fixed words, so it is not
            // escaped.
            c.Options->ForEachVisible([&](const TVtOptionDef& d) {
                page += "<tr><td><code>" + HtmlEscape(d.Name) + "</code></td><td>" + std::string(TypeName(d.Type)) +
                        "</td><td>" + (d.Default.empty() ? std::string("(none)") : "<code>" + HtmlEscape(d.Default) + "</code>") +
                        "</td><td>" + HtmlEscape(d.Help) + "</td></tr>\n";
            });
        }
        page += "</table>\n";
    }
    page += "</body>\n</html>\n";
    return page;
}

std::string DestinationsHelpPage() { return DestinationsHelpPage(TransporterClasses()); }

std::string DestinationsHelpText(std::span<const TVtTransporterClass> classes) {
    std::string out = "DESTINATION STRINGS\n\n";
    AppendWrapped(out, kTextIntro[0], 0, 0);
    // The example line is indented by four blanks and is not wrapped.
    out += "\n    Viewer,File[Path=$(Logs)/app.vtl;MaxSize=1024]\n\n";
    for (size_t i = 1; i < std::size(kTextIntro); ++i) AppendWrapped(out, kTextIntro[i], 0, 2);
    out += "\nDestinations:";
    // Gives "Destinations: A, B, C" on a single line, with no wrapping.
    for (size_t i = 0; i < classes.size(); ++i) {
        out += i == 0 ? " " : ", ";
        out += classes[i].DestinationName;
    }
    out += "\n";
    for (const TVtTransporterClass& c : classes) {
        out += "\n";
        out += c.DestinationName;
        out += "\n";
        // The example at the end of a class's text gets a line of its own.
        std::string_view help = c.Help;
        std::string_view example;
        // The 9 skipped characters are "Example: ". Only the first occurrence splits the help. For
        // example, "Writes a file. Example: File[Path=x]" gives the help "Writes a file." and the
        // example "File[Path=x]".
        if (const size_t at = help.find("Example: "); at != std::string_view::npos) {
            example = TrimBlanks(help.substr(at + 9));
            help = TrimBlanks(help.substr(0, at));
        }
        if (!help.empty()) AppendWrapped(out, help, 2, 2);
        // Set by the first visible option, so the "Options:" heading is printed only once, and "No
        // options." is printed only when the class shows none.
        bool any = false;
        if (c.Options != nullptr) {
            c.Options->ForEachVisible([&](const TVtOptionDef& d) {
                if (!any) out += "\n  Options:\n";
                any = true;
                std::string head = "    ";
                head += d.Name;
                head += " (";
                head += TypeName(d.Type);
                if (d.Default.empty()) {
                    head += ", no default";
                } else {
                    head += ", default ";
                    head += d.Default;
                }
                head += ")\n";
                out += head;
                // The option's help is indented by eight blanks, under its header line at four.
                if (!d.Help.empty()) AppendWrapped(out, d.Help, 8, 8);
            });
        }
        if (!any) out += "\n  No options.\n";
        // The example is written unwrapped so that it can be copied as one line.
        if (!example.empty()) {
            out += "\n  Example:\n    ";
            out += example;
            out += "\n";
        }
    }
    return out;
}

std::string DestinationsHelpText() { return DestinationsHelpText(TransporterClasses()); }

}  // namespace vt
