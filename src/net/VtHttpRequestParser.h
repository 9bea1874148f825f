#pragma once
// An HTTP/1.x request head, read incrementally: feed the bytes as they arrive,
// in pieces of any size down to one byte, until the parser says the head is
// complete or bad. Only what a small read-only endpoint needs: the method,
// the target and the header fields; a body is not read.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vt {

struct TVtHttpRequest {
    std::string Method;
    std::string Target;  // as sent: path and query
    int VersionMinor = 1;
    // Names in lower case, values with the blanks around them removed.
    std::vector<std::pair<std::string, std::string>> Headers;

    // The value of a header field (name in lower case), "" when absent.
    std::string_view Header(std::string_view lowerName) const;
    // The target without its query.
    std::string_view Path() const;
};

class TVtHttpRequestParser {
public:
    enum class TResult { NeedMore, Done, Bad };

    // The longest head accepted: a peer cannot make us keep more than this.
    static constexpr size_t MaxHeadBytes = 8192;

    // Takes the next bytes. After Done or Bad further bytes are ignored and
    // the same result is given again.
    TResult Feed(std::string_view bytes);

    const TVtHttpRequest& Request() const { return FRequest; }
    // After Bad: the status to answer with (400, 431 or 505) and why.
    int ErrorStatus() const { return FErrorStatus; }
    const std::string& Error() const { return FError; }

private:
    TResult Fail(int status, std::string why);
    bool TakeRequestLine(std::string_view line);
    bool TakeHeaderLine(std::string_view line);

    TResult FState = TResult::NeedMore;
    std::string FLine;  // the line being read
    size_t FHeadBytes = 0;
    bool FRequestLineDone = false;
    TVtHttpRequest FRequest;
    int FErrorStatus = 0;
    std::string FError;
};

}  // namespace vt
