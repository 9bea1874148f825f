#include "transporters/VtTransporterHelp.h"

#include "base/VtText.h"

namespace vt {
namespace {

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

}  // namespace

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

}  // namespace vt
