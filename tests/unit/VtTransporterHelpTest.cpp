#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "transporters/VtTransporterHelp.h"
#include "transporters/VtTransporters.h"

namespace vt {
namespace {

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
    EXPECT_NE(page.find("True or False"), std::string::npos);
}

}  // namespace
}  // namespace vt
