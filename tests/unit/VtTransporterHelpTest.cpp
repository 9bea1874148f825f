/*
 * Checks the destination help that DestinationsHelpPage builds as HTML and DestinationsHelpText
 * builds as wrapped plain text, first over the real class table from TransporterClasses and then
 * over made-up tables passed in. The made-up classes carry texts that need escaping, an option
 * declared again over a chained base table, and long help and example texts that exercise
 * wrapping. Each test searches the produced string for expected fragments instead of comparing
 * whole pages.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "transporters/VtTransporterHelp.h"
#include "transporters/VtTransporters.h"

namespace vt {
namespace {

// Overlapping hits are counted too, since each search resumes one character after the previous
// hit; "aaa" holds "aa" twice.
size_t Count(const std::string& text, const std::string& piece) {
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

TEST(VtTransporterHelp, PageListsEveryOptionOfEveryDestination) {
    const std::string page = DestinationsHelpPage();
    ASSERT_FALSE(TransporterClasses().empty());
    for (const TVtTransporterClass& c : TransporterClasses()) {
        SCOPED_TRACE(std::string(c.DestinationName));
        EXPECT_NE(page.find("<h2 id=\"" + HtmlEscape(c.DestinationName) + "\">"), std::string::npos);
        // Walks the whole chain of base tables, so every option of every table, base ones
        // included, must show up on the page with its escaped name and help.
        for (const TVtOptionTable* t = c.Options; t != nullptr; t = t->Base)
            for (const TVtOptionDef& d : t->Own) {
                EXPECT_NE(page.find("<code>" + HtmlEscape(d.Name) + "</code>"), std::string::npos) << d.Name;
                EXPECT_NE(page.find(HtmlEscape(d.Help)), std::string::npos) << d.Name;
            }
    }
}

// A made-up class whose texts need escaping and whose table chains to a base
// with an option it declares again.
const TVtOptionDef kBaseOptions[] = {
    {"Host", TVtOptionType::Text, "", "base host", nullptr},
    {"Port", TVtOptionType::Integer, "3434", "base port", nullptr},
};
const TVtOptionTable kBaseTable{kBaseOptions, nullptr};
const TVtOptionDef kOwnOptions[] = {
    {"port", TVtOptionType::Integer, "80", "own port", nullptr},
    {"Secure", TVtOptionType::Boolean, "False", "Use <TLS> & \"verify\"", nullptr},
};
// The own table spells "port" in lower case while the base says "Port"; the hiding checked below
// therefore has to ignore letter case.
const TVtOptionTable kOwnTable{kOwnOptions, &kBaseTable};
const TVtTransporterClass kClasses[] = {
    {"Fake<1>", nullptr, &kOwnTable, "Sends to a & b"},
};

TEST(VtTransporterHelp, EscapesTextsAndListsInheritedOptionsOnce) {
    const std::string page = DestinationsHelpPage(kClasses);
    EXPECT_NE(page.find("<h2 id=\"Fake&lt;1&gt;\">Fake&lt;1&gt;</h2>"), std::string::npos);
    EXPECT_NE(page.find("<p>Sends to a &amp; b</p>"), std::string::npos);
    EXPECT_NE(page.find("Use &lt;TLS&gt; &amp; &quot;verify&quot;"), std::string::npos);
    EXPECT_EQ(page.find("<TLS>"), std::string::npos);
    EXPECT_NE(page.find("<code>Host</code>"), std::string::npos);
    // The class's own Port hides the base's.
    EXPECT_EQ(Count(page, "own port"), 1u);
    EXPECT_EQ(Count(page, "base port"), 0u);
    // A Boolean option is described on the page with the words "True or False".
    EXPECT_NE(page.find("True or False"), std::string::npos);
}

TEST(VtTransporterHelp, TextListsEveryOptionWithItsTypeAndDefault) {
    const std::string text = DestinationsHelpText();
    EXPECT_EQ(text.find("<h2"), std::string::npos);
    EXPECT_EQ(text.find("&amp;"), std::string::npos);
    for (const TVtTransporterClass& c : TransporterClasses()) {
        SCOPED_TRACE(std::string(c.DestinationName));
        std::string title = "\n";
        title.append(c.DestinationName).append("\n");
        const size_t section = text.find(title);
        ASSERT_NE(section, std::string::npos);
        // A class without an option table still needs its title line but has no option lines to
        // look for.
        if (c.Options == nullptr) continue;
        c.Options->ForEachVisible([&](const TVtOptionDef& d) {
            std::string head = "\n    ";
            head.append(d.Name).append(" (");
            const size_t at = text.find(head, section);
            ASSERT_NE(at, std::string::npos) << d.Name;
            // Takes the line from just after the leading newline of head up to the next newline,
            // e.g. "    Mode (text, no default)".
            const std::string line = text.substr(at + 1, text.find('\n', at + 1) - at - 1);
            if (d.Default.empty())
                EXPECT_NE(line.find(", no default)"), std::string::npos) << line;
            else
                EXPECT_NE(line.find(std::string(", default ").append(d.Default).append(")")), std::string::npos) << line;
        });
    }
    // Wrapped for a terminal: a line is longer only for a word that is.
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        const std::string line = text.substr(start, end - start);
        // A line over 79 characters is allowed only if, after its leading indent, it holds no
        // blank, i.e. it is one word too long to break.
        if (line.size() > 79) {
            EXPECT_EQ(line.find(' ', line.find_first_not_of(' ')), std::string::npos) << line;
        }
        start = end + 1;
    }
}

// Words are kept whole when wrapped, and an example gets a line of its own.
const TVtOptionDef kWordyOptions[] = {
    {"Mode", TVtOptionType::Text, "", std::string_view(
        "alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu nu xi omicron pi rho sigma tau upsilon "
        "phi chi psi omega"), nullptr},
};
const TVtOptionTable kWordyTable{kWordyOptions, nullptr};
// Plain has no table, so its section says "No options."; the "Example:" part of each help text is
// split off and shown under its own heading.
const TVtTransporterClass kTextClasses[] = {
    {"Plain", nullptr, nullptr, "Takes nothing. Example: Plain"},
    {"Wordy", nullptr, &kWordyTable, "Writes words. Example: Wordy[Mode=alpha beta]"},
};

TEST(VtTransporterHelp, TextWrapsAtWordsAndShowsExamplesApart) {
    const std::string text = DestinationsHelpText(kTextClasses);
    EXPECT_NE(text.find("Destinations: Plain, Wordy\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nPlain\n  Takes nothing.\n\n  No options.\n\n  Example:\n    Plain\n"), std::string::npos) << text;
    // The wrap point follows from the 79-column limit: the indent of 8 plus "alpha ... nu" (57
    // letters and 12 blanks) makes 77 columns, and adding " xi" would make 80, so "xi" starts the
    // next line.
    EXPECT_NE(text.find("\nWordy\n  Writes words.\n\n  Options:\n    Mode (text, no default)\n"
                        "        alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu nu\n"
                        "        xi omicron pi rho sigma tau upsilon phi chi psi omega\n"
                        "\n  Example:\n    Wordy[Mode=alpha beta]\n"),
              std::string::npos)
        << text;
}

}  // namespace
}  // namespace vt
