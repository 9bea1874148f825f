#pragma once
// The monitoring endpoint: an HTTP listener on the host's main loop that
// answers GET /metrics (Prometheus text format), /health and /bindings (JSON).
// It only reads: the counters, and what the host and the dispatch thread
// publish for other threads.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/VantrelDispatcher.h"
#include "net/VtAsio.h"
#include "net/VtHttpServer.h"

namespace vt {

// What the endpoint reports on, asked at each request on the main loop.
struct TVtMonitoringSources {
    std::function<int64_t()> QueueMessages;
    std::function<int()> BindingCount;
    // nullptr while nothing was published yet.
    std::function<std::shared_ptr<const std::vector<TVtBindingInfo>>()> Bindings;
    // Why the dispatcher is not healthy; empty when it is.
    std::function<std::vector<std::string>()> HealthProblems;
};

// The answer to "vtdispatcher status": health, queue, bindings and the
// counters, as one JSON object.
std::string RenderStatus(const TVtMonitoringSources& sources);
// The same for people: one figure or group per line.
std::string RenderStatusText(const TVtMonitoringSources& sources);
// The bindings for people: one line each, ID, dates and destination.
std::string RenderBindingsText(const std::vector<TVtBindingInfo>& bindings);
// The /metrics text.
std::string RenderMetrics(const TVtMonitoringSources& sources);
// The /health answer: 200 {"status":"ok"} or 503 with the reasons.
TVtHttpResponse HealthResponse(const std::vector<std::string>& problems);
// The /bindings JSON: a list of objects with "id", "destination",
// "firstRegistered" and "expires" (ISO 8601 dates; expires null when the
// binding is never saved).
std::string RenderBindings(const std::vector<TVtBindingInfo>& bindings);

class TVtMonitoring {
public:
    TVtMonitoring(asio::io_context& io, TVtMonitoringSources sources);

    // Listens at "ADDRESS:PORT", or nowhere for "": does nothing when that
    // is where it listens already, otherwise moves and logs the start or the
    // failure. `reason` prefixes nothing; it is for the log lines.
    void Apply(const std::string& address);
    const std::string& Address() const { return FAddress; }
    bool Listening() const { return FServer.Listening(); }
    // The port it listens on (0 when it does not).
    uint16_t Port() const;
    void Close();

private:
    TVtHttpResponse Handle(const TVtHttpRequest& request);

    TVtMonitoringSources FSources;
    TVtHttpServer FServer;
    std::string FAddress;
};

}  // namespace vt
