/*
 * Parses an HTTP request head one byte at a time. Feed collects bytes into the current line. At
 * each LF it hands the line, with any trailing CR removed, to TakeRequestLine if it is the first
 * non-empty line, and to TakeHeaderLine after that, until an empty line marks the head Done. Each
 * failure goes through Fail, which records the status and the reason and sets the state to Bad.
 */
#include "net/VtHttpRequestParser.h"

#include "base/VtText.h"

namespace vt {

namespace {

bool IsTokenChar(char c) {
    if (c >= 'a' && c <= 'z') return true;
    if (c >= 'A' && c <= 'Z') return true;
    if (c >= '0' && c <= '9') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
    if (s.empty()) return false;
    for (const char c : s)
        if (!IsTokenChar(c)) return false;
    return true;
}

std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

// Linear search; with duplicate fields the first one wins.
std::string_view TVtHttpRequest::Header(std::string_view lowerName) const {
    for (const auto& [name, value] : Headers)
        if (name == lowerName) return value;
    return {};
}

std::string_view TVtHttpRequest::Path() const {
    const std::string_view t = Target;
    // With no '?', find gives npos and substr keeps the whole target.
    return t.substr(0, t.find('?'));
}

TVtHttpRequestParser::TResult TVtHttpRequestParser::Fail(int status, std::string why) {
    FErrorStatus = status;
    FError = std::move(why);
    FState = TResult::Bad;
    return FState;
}

TVtHttpRequestParser::TResult TVtHttpRequestParser::Feed(std::string_view bytes) {
    for (const char c : bytes) {
        if (FState != TResult::NeedMore) return FState;
        // Every byte counts, including blank leading lines and CR/LF, so the 8193rd byte gives 431
        // even if it is the closing LF.
        if (++FHeadBytes > MaxHeadBytes) return Fail(431, "request head too large");
        if (c != '\n') {
            FLine += c;
            continue;
        }
        // Lines end with CRLF; a bare LF is accepted as well.
        std::string_view line = FLine;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!FRequestLineDone) {
            // Empty lines before the request line are to be ignored.
            if (!line.empty()) {
                // TakeRequestLine has already called Fail, so FState is Bad here.
                if (!TakeRequestLine(line)) return FState;
                FRequestLineDone = true;
            }
        } else if (line.empty()) {
            FState = TResult::Done;
        } else if (!TakeHeaderLine(line)) {
            return FState;
        }
        FLine.clear();
    }
    return FState;
}

bool TVtHttpRequestParser::TakeRequestLine(std::string_view line) {
    const size_t sp1 = line.find(' ');
    // For "GET / HTTP/1.1": sp1=3, sp2=5, target "/". Because a third space is refused, the target
    // cannot contain spaces; two adjacent spaces give an empty target, which is refused below.
    const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
        Fail(400, "malformed request line");
        return false;
    }
    const std::string_view method = line.substr(0, sp1);
    const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string_view version = line.substr(sp2 + 1);
    if (!IsToken(method) || target.empty()) {
        Fail(400, "malformed request line");
        return false;
    }
    // The version must be exactly "HTTP/d.d". For example, "HTTP/1.10" gets 400, while "HTTP/2.0"
    // passes this check and gets 505 below.
    if (version.size() != 8 || !version.starts_with("HTTP/") || version[6] != '.' || version[5] < '0' ||
        version[5] > '9' || version[7] < '0' || version[7] > '9') {
        Fail(400, "malformed HTTP version");
        return false;
    }
    if (version[5] != '1') {
        Fail(505, "HTTP version not supported");
        return false;
    }
    FRequest.Method = std::string(method);
    FRequest.Target = std::string(target);
    FRequest.VersionMinor = version[7] - '0';
    return true;
}

bool TVtHttpRequestParser::TakeHeaderLine(std::string_view line) {
    // A folded line (starting with a blank) is obsolete and refused.
    const size_t colon = line.find(':');
    // An empty name (":x"), or a blank before the colon, fails IsToken.
    if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) {
        Fail(400, "malformed header field");
        return false;
    }
    FRequest.Headers.emplace_back(Lower(line.substr(0, colon)), std::string(TrimBlanks(line.substr(colon + 1))));
    return true;
}

}  // namespace vt
