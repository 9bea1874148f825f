// Messages as an OTLP logs export request (JSON encoding): the structure,
// escaping, 64-bit integers as strings, and time stamps turned from local
// time into Unix nanoseconds.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "codec/VtOtlpJson.h"
#include "support/TempFolders.h"

namespace vt {
namespace {

using nlohmann::json;

// Builds the smallest message the encoder needs: type 1, an application, a computer and a text.
// The other fields keep their defaults.
TVantrelMessage Msg(const std::string& app, const std::string& computer, const std::string& text) {
    TVantrelMessage m;
    m.SetMsgType(1);
    m.SetAppName(app);
    m.SetComputerName(computer);
    m.SetMsgText(text);
    return m;
}

// Returns the "value" object of the first attribute whose key matches, or JSON null when none
// does. A missing attribute therefore fails the comparison instead of throwing.
json Attr(const json& list, const std::string& key) {
    for (const json& a : list)
        if (a["key"] == key) return a["value"];
    return nullptr;
}

TEST(OtlpJson, TextsAreEscapedAndIntegersAreDecimalStrings) {
    // The text holds a raw newline, a BEL control byte and a lone 0xFF that is not valid UTF-8.
    TVantrelMessage m = Msg("App \"1\"", "PC\\2", "quote \" backslash \\ nl \n bell \x07 bad \xFF end");
    m.SetMsgType(45);
    m.SetProcessID(4294967295u);
    m.SetDetails("tab\there");
    m.SetCategory("Cät");
    m.SetThreadName("t1");
    m.SetDispatchID("{ID}");
    // Each record pairs a message pointer with its observed time in nanoseconds. The largest int64
    // is used here, which a double could not hold exactly.
    const TVtOtlpRecord records[] = {{&m, 9223372036854775807}};
    const std::string text = OtlpLogsRequestJson(records);
    // Valid JSON, whatever the message held.
    const json j = json::parse(text);
    const json& r = j["resourceLogs"][0]["scopeLogs"][0]["logRecords"][0];
    // The invalid 0xFF byte comes back as the three UTF-8 bytes of U+FFFD, and the control
    // characters survive parsing unchanged.
    EXPECT_EQ(r["body"]["stringValue"], "quote \" backslash \\ nl \n bell \x07 bad \xEF\xBF\xBD end");
    EXPECT_EQ(r["observedTimeUnixNano"], "9223372036854775807");
    // Integer attributes use "intValue" with decimal digits in a string, including the full 32-bit
    // process ID.
    EXPECT_EQ(Attr(r["attributes"], "vantrel.msg_type"), json({{"intValue", "45"}}));
    EXPECT_EQ(Attr(r["attributes"], "process.pid"), json({{"intValue", "4294967295"}}));
    EXPECT_EQ(Attr(r["attributes"], "vantrel.details"), json({{"stringValue", "tab\there"}}));
    EXPECT_EQ(Attr(r["attributes"], "vantrel.category"), json({{"stringValue", "Cät"}}));
    EXPECT_EQ(Attr(r["attributes"], "vantrel.dispatch_id"), json({{"stringValue", "{ID}"}}));
    EXPECT_EQ(Attr(r["attributes"], "thread.name"), json({{"stringValue", "t1"}}));
    const json& res = j["resourceLogs"][0]["resource"]["attributes"];
    EXPECT_EQ(Attr(res, "service.name"), json({{"stringValue", "App \"1\""}}));
    EXPECT_EQ(Attr(res, "host.name"), json({{"stringValue", "PC\\2"}}));
    // Control characters are escaped, never raw.
    EXPECT_EQ(text.find('\n'), std::string::npos);
    // Escaping happens in the encoder itself, so the raw request text holds neither byte.
    EXPECT_EQ(text.find('\x07'), std::string::npos);
}

// Records are grouped by the pair of application and computer. a3 joins the first group even
// though a2 (A on H2) came between them, and groups appear in the order their first record did.
TEST(OtlpJson, OneResourcePerApplicationAndComputerInOrderOfAppearance) {
    const TVantrelMessage a1 = Msg("A", "H1", "a1"), b1 = Msg("B", "H1", "b1"), a2 = Msg("A", "H2", "a2"),
                          a3 = Msg("A", "H1", "a3"), b2 = Msg("B", "H1", "b2");
    const TVtOtlpRecord records[] = {{&a1, 1}, {&b1, 2}, {&a2, 3}, {&a3, 4}, {&b2, 5}};
    const json j = json::parse(OtlpLogsRequestJson(records));
    struct Group {
        const char* App;
        const char* Host;
        std::vector<std::string> Texts;
    };
    const Group expected[] = {{"A", "H1", {"a1", "a3"}}, {"B", "H1", {"b1", "b2"}}, {"A", "H2", {"a2"}}};
    ASSERT_EQ(j["resourceLogs"].size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        const json& rl = j["resourceLogs"][i];
        EXPECT_EQ(Attr(rl["resource"]["attributes"], "service.name")["stringValue"], expected[i].App);
        EXPECT_EQ(Attr(rl["resource"]["attributes"], "host.name")["stringValue"], expected[i].Host);
        std::vector<std::string> texts;
        for (const json& r : rl["scopeLogs"][0]["logRecords"]) texts.push_back(r["body"]["stringValue"]);
        EXPECT_EQ(texts, expected[i].Texts);
    }
    // An empty record list still gives a valid request with an empty resourceLogs array.
    EXPECT_EQ(json::parse(OtlpLogsRequestJson({})), json({{"resourceLogs", json::array()}}));
}

TEST(OtlpJson, TimeStampsHoldLocalTimeAndBecomeUnixNanoseconds) {
    struct Case {
        const char* Zone;
        TTimeStamp Stamp;
        std::optional<int64_t> Nanos;
    };
    // 739000: 2024-04-24 (45406 days after 1899-12-30, 19837 after 1970-01-01).
    constexpr int64_t kDay = int64_t{19837} * 86400;
    // In UTC, Time 3600123 ms is 3600 s plus 123 ms. Kolkata is 19800 s ahead of UTC, so that much
    // is subtracted. Date 0 and a time of a full day (86400000 ms) yield no value. The third case
    // is the date the test expects to map to zero nanoseconds in UTC.
    const Case cases[] = {
        {"UTC", {3600123, 739000}, (kDay + 3600) * 1000000000 + 123000000},
        {"Asia/Kolkata", {3600123, 739000}, (kDay + 3600 - 19800) * 1000000000 + 123000000},
        {"UTC", {0, 693594 + 25569}, int64_t{0}},
        {"UTC", {0, 0}, std::nullopt},
        {"UTC", {86400000, 739000}, std::nullopt},
    };
    test::TTempFolders folders;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Zone);
        // TZ is set before each conversion because the stamp holds local time, and the offset
        // comes from the zone in force.
        folders.SetEnv("TZ", c.Zone);
        EXPECT_EQ(UnixNanoFromTimeStamp(c.Stamp), c.Nanos) << c.Stamp.Date << " " << c.Stamp.Time;
    }
}

}  // namespace
}  // namespace vt
