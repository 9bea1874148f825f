#include "net/VtHttpRequestParser.h"

#include <gtest/gtest.h>

#include <string>

namespace vt {
namespace {

using TResult = TVtHttpRequestParser::TResult;

// Feeds the text in pieces of `step` bytes; the result of the last feed.
TResult FeedInPieces(TVtHttpRequestParser& p, std::string_view text, size_t step) {
    TResult r = TResult::NeedMore;
    for (size_t i = 0; i < text.size(); i += step) r = p.Feed(text.substr(i, step));
    return r;
}

TEST(VtHttpRequestParser, AHeadIsTheSameInPiecesOfAnySize) {
    const std::string text =
        "GET /metrics?x=1 HTTP/1.1\r\nHost: 127.0.0.1:9434\r\nAccept:  text/plain \r\nUser-Agent: Prometheus/2\r\n\r\n";
    for (const size_t step : {size_t{1}, size_t{2}, size_t{7}, text.size()}) {
        SCOPED_TRACE(step);
        TVtHttpRequestParser p;
        ASSERT_EQ(FeedInPieces(p, text, step), TResult::Done);
        const TVtHttpRequest& r = p.Request();
        EXPECT_EQ(r.Method, "GET");
        EXPECT_EQ(r.Target, "/metrics?x=1");
        EXPECT_EQ(r.Path(), "/metrics");
        EXPECT_EQ(r.VersionMinor, 1);
        EXPECT_EQ(r.Header("host"), "127.0.0.1:9434");
        EXPECT_EQ(r.Header("accept"), "text/plain");
        EXPECT_EQ(r.Header("user-agent"), "Prometheus/2");
        EXPECT_EQ(r.Header("cookie"), "");
    }
}

TEST(VtHttpRequestParser, NeedsTheEmptyLineBeforeItIsDone) {
    TVtHttpRequestParser p;
    EXPECT_EQ(p.Feed("GET / HTTP/1.0\r\nHost: x\r\n"), TResult::NeedMore);
    EXPECT_EQ(p.Feed("\r"), TResult::NeedMore);
    EXPECT_EQ(p.Feed("\n"), TResult::Done);
    EXPECT_EQ(p.Request().VersionMinor, 0);
    // What follows the head is no concern of the parser.
    EXPECT_EQ(p.Feed("GARBAGE\r\n\r\n"), TResult::Done);
}

TEST(VtHttpRequestParser, ToleratesBareLineFeedsAndLeadingEmptyLines) {
    TVtHttpRequestParser p;
    EXPECT_EQ(p.Feed("\r\n\nGET /health HTTP/1.1\nHost: a\n\n"), TResult::Done);
    EXPECT_EQ(p.Request().Path(), "/health");
}

TEST(VtHttpRequestParser, RefusesWhatIsNoRequest) {
    struct TCase {
        std::string Text;
        int Status;
    };
    const TCase cases[] = {
        {"GET /\r\n\r\n", 400},                            // no version
        {"GET  / HTTP/1.1\r\n\r\n", 400},                  // two blanks
        {"GET / HTTP/1.1 x\r\n\r\n", 400},                 // a fourth part
        {"G(T / HTTP/1.1\r\n\r\n", 400},                   // method no token
        {"GET / HTTX/1.1\r\n\r\n", 400},                   // not HTTP
        {"GET / HTTP/1.10\r\n\r\n", 400},                  // version too long
        {"GET / HTTP/2.0\r\n\r\n", 505},                   // another major version
        {"GET / HTTP/1.1\r\nNo colon here\r\n\r\n", 400},  // header without ":"
        {"GET / HTTP/1.1\r\n folded: x\r\n\r\n", 400},      // obsolete folding
        {"GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", 400},    // blank in the name
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Text);
        TVtHttpRequestParser p;
        EXPECT_EQ(p.Feed(c.Text), TResult::Bad);
        EXPECT_EQ(p.ErrorStatus(), c.Status);
        EXPECT_FALSE(p.Error().empty());
        // Bad stays bad.
        EXPECT_EQ(p.Feed("GET / HTTP/1.1\r\n\r\n"), TResult::Bad);
    }
}

TEST(VtHttpRequestParser, AHeadTooLargeIsRefusedWithoutKeepingIt) {
    TVtHttpRequestParser p;
    ASSERT_EQ(p.Feed("GET / HTTP/1.1\r\n"), TResult::NeedMore);
    // A header line that never ends: the parser stops at its bound.
    const std::string chunk(1000, 'a');
    TResult r = TResult::NeedMore;
    for (int i = 0; i < 20 && r == TResult::NeedMore; ++i) r = p.Feed(chunk);
    EXPECT_EQ(r, TResult::Bad);
    EXPECT_EQ(p.ErrorStatus(), 431);
}

}  // namespace
}  // namespace vt
