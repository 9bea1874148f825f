#pragma once
// The HTTP client of the destinations that post to a web service (HTTP,
// OTLP), on libcurl: one handle per destination, kept between requests so
// that its connection is reused. Every wait is bounded: looking up the names
// (of the service and of the proxy) and connecting share the connect bound,
// within that of the whole request. Only http and https addresses are used,
// and an empty proxy keeps the environment's proxy variables out.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vt {

struct TVtPostRequest {
    std::string Url;
    // Header lines, "Name: value".
    std::vector<std::string> Headers;
    std::string_view Body;
    std::string ProxyServer;  // empty: no proxy
    int32_t ProxyPort = 0;
    std::string ProxyUsername;
    std::string ProxyPassword;
    std::chrono::milliseconds Timeout{10000};
    std::chrono::milliseconds ConnectTimeout{5000};
};

struct TVtPostReply {
    long Status = 0;
    std::string StatusLine;  // "HTTP/1.1 503 Service Unavailable"; may be empty
    // A Retry-After header given in seconds.
    std::optional<std::chrono::seconds> RetryAfter;
};

class TVtHttpClient {
public:
    TVtHttpClient();
    ~TVtHttpClient();
    TVtHttpClient(const TVtHttpClient&) = delete;
    TVtHttpClient& operator=(const TVtHttpClient&) = delete;

    // Posts the body and returns the reply's status (its body is read and
    // discarded). Throws EVtDispatcherException when no reply came (the text
    // may hold the request's secrets: the caller masks them).
    TVtPostReply Post(const TVtPostRequest& request);

private:
    struct TState;
    std::unique_ptr<TState> FState;
};

// The seconds of a Retry-After header value; nullopt for a date or anything
// else.
std::optional<std::chrono::seconds> RetryAfterSeconds(std::string_view value);

}  // namespace vt
