/*
 * Checks the metrics text writer and the listen-endpoint parser by comparing exact outputs. Each
 * TVtMetricsText collects lines in call order, and Text() returns them joined. Family writes the
 * HELP and TYPE header lines, Sample writes one value line, and Single writes both for an
 * unlabelled metric.
 */
#include "codec/VtMetricsText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "net/VtBindAddresses.h"

namespace vt {
namespace {

TEST(VtMetricsText, FamiliesSamplesAndEscapes) {
    TVtMetricsText t;
    // The help text escapes only backslash and newline: "\\two" comes out as "\\\\two" and the
    // newline as "\\n".
    t.Family("vantrel_x_total", "counter", "Line one\\two\nthree");
    // The largest uint64 is printed in full as a decimal integer, with no floating-point rounding.
    t.Sample("vantrel_x_total", {{"channel", "tcp"}}, uint64_t{18446744073709551615ULL});
    // Label values escape quote, backslash and newline, and an empty value is still written as
    // b="".
    t.Sample("vantrel_x_total", {{"a", "q\"b\\s\nn"}, {"b", ""}}, int64_t{-3});
    t.Single("g", "gauge", "G.", 0.5);
    EXPECT_EQ(t.Text(),
              "# HELP vantrel_x_total Line one\\\\two\\nthree\n"
              "# TYPE vantrel_x_total counter\n"
              "vantrel_x_total{channel=\"tcp\"} 18446744073709551615\n"
              "vantrel_x_total{a=\"q\\\"b\\\\s\\nn\",b=\"\"} -3\n"
              "# HELP g G.\n"
              "# TYPE g gauge\n"
              "g 0.5\n");
}

TEST(VtMetricsText, SpecialValuesAreSpelledAsTheFormatWants) {
    TVtMetricsText t;
    t.Sample("a", {}, std::numeric_limits<double>::infinity());
    t.Sample("b", {}, -std::numeric_limits<double>::infinity());
    t.Sample("c", {}, std::nan(""));
    // Ordinary doubles use exponent form when the format picks it: 1.7e9 comes out as "1.7e+09".
    t.Sample("d", {}, 1.7e9);
    EXPECT_EQ(t.Text(), "a +Inf\nb -Inf\nc NaN\nd 1.7e+09\n");
}

// A case succeeds only with a dotted IPv4 address or a bracketed IPv6 address, then a colon, then
// a decimal port from 0 to 65535. Surrounding blanks are trimmed.
TEST(VtListenEndpoint, ParsesAddressAndPort) {
    struct TCase {
        const char* Text;
        bool Ok;
        const char* Address;
        int Port;
    };
    const TCase cases[] = {
        {"127.0.0.1:9434", true, "127.0.0.1", 9434},
        {" [::1]:80 ", true, "::1", 80},
        {"0.0.0.0:0", true, "0.0.0.0", 0},
        {"[::]:65535", true, "::", 65535},
        {"::1:9434", false, "", 0},           // IPv6 without brackets
        {"[127.0.0.1]:9434", false, "", 0},   // brackets around IPv4
        {"localhost:9434", false, "", 0},     // a name
        {"127.0.0.1", false, "", 0},          // no port
        {"127.0.0.1:", false, "", 0},
        {"127.0.0.1:65536", false, "", 0},
        {"127.0.0.1:-1", false, "", 0},
        {"127.0.0.1:94x4", false, "", 0},
        {"127.0.0.1:000009434", false, "", 0},  // too many digits
        {"", false, "", 0},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Text);
        const auto e = ParseListenEndpoint(c.Text);
        ASSERT_EQ(e.has_value(), c.Ok);
        if (!c.Ok) continue;
        EXPECT_EQ(e->Address, c.Address);
        EXPECT_EQ(e->Port, c.Port);
    }
    // With the second argument false, port 0 is refused even though the table above accepts it.
    EXPECT_FALSE(ParseListenEndpoint("127.0.0.1:0", false));
}

}  // namespace
}  // namespace vt
