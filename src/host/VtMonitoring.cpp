#include "host/VtMonitoring.h"

#include <cstdio>

#include "base/VtText.h"
#include "client/VtMessageLines.h"
#include "codec/VtMetricsText.h"
#include "core/VtDispatcherGlobal.h"
#include "core/VtLogTexts.h"
#include "core/VtMetrics.h"
#include "net/VtBindAddresses.h"
#include "platform/VtOsProcessStats.h"

namespace vt {

namespace {

constexpr std::string_view kJson = "application/json";

std::string EndpointText(const TVtListenEndpoint& e) {
    const bool v6 = e.Address.find(':') != std::string::npos;
    std::string out;
    if (v6) out += '[';
    out += e.Address;
    if (v6) out += ']';
    out += ':';
    out += std::to_string(e.Port);
    return out;
}

// "2026-12-13" for a day number (days since 30 December 1899).
std::string IsoDate(int32_t day) {
    using namespace std::chrono;
    const year_month_day d{sys_days{year{1899} / December / 30} + days{day}};
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                  static_cast<unsigned>(d.day()));
    return buf;
}

void Counter(TVtMetricsText& out, std::string_view name, std::string_view help, uint64_t value) {
    out.Family(name, "counter", help);
    out.Sample(name, {}, value);
}

void Gauge(TVtMetricsText& out, std::string_view name, std::string_view help, int64_t value) {
    out.Family(name, "gauge", help);
    out.Sample(name, {}, value);
}

uint64_t Read(const std::atomic<uint64_t>& c) { return c.load(std::memory_order_relaxed); }

}  // namespace

std::string RenderMetrics(const TVtMonitoringSources& sources) {
    const TVtMetrics& m = Metrics();
    TVtMetricsText out;
    constexpr TVtInputChannel channels[] = {TVtInputChannel::Local, TVtInputChannel::Tcp, TVtInputChannel::Tls, TVtInputChannel::Udp};

    out.Family("vantrel_received_messages_total", "counter", "Messages received, by channel.");
    for (const TVtInputChannel c : channels)
        out.Sample("vantrel_received_messages_total", {{"channel", ChannelName(c)}}, Read(m.Channel(c).Messages));
    out.Family("vantrel_received_bytes_total", "counter", "Payload bytes of the messages received, by channel.");
    for (const TVtInputChannel c : channels)
        out.Sample("vantrel_received_bytes_total", {{"channel", ChannelName(c)}}, Read(m.Channel(c).Bytes));
    out.Family("vantrel_rejected_packets_total", "counter",
               "Packets that did not decode or were refused, by channel.");
    for (const TVtInputChannel c : channels)
        out.Sample("vantrel_rejected_packets_total", {{"channel", ChannelName(c)}}, Read(m.Channel(c).Rejected));

    Counter(out, "vantrel_dispatched_messages_total", "Messages handed to the destinations bound to their dispatch ID.",
            Read(m.Dispatched));
    Counter(out, "vantrel_unrouted_messages_total", "Messages for a dispatch ID that nothing is bound to.",
            Read(m.Unrouted));
    out.Family("vantrel_blocked_messages_total", "counter",
               "Messages not dispatched because their category or type is blocked.");
    out.Sample("vantrel_blocked_messages_total", {{"reason", "category"}}, Read(m.BlockedByCategory));
    out.Sample("vantrel_blocked_messages_total", {{"reason", "type"}}, Read(m.BlockedByType));
    out.Family("vantrel_registrations_total", "counter",
               "Registrations: bound, refused, or kept (the ID was bound already and stays so).");
    out.Sample("vantrel_registrations_total", {{"result", "bound"}}, Read(m.RegistrationsBound));
    out.Sample("vantrel_registrations_total", {{"result", "refused"}}, Read(m.RegistrationsRefused));
    out.Sample("vantrel_registrations_total", {{"result", "kept"}}, Read(m.RegistrationsKept));
    Gauge(out, "vantrel_dispatch_ids", "Dispatch IDs bound now.", sources.BindingCount ? sources.BindingCount() : 0);
    Gauge(out, "vantrel_queue_messages", "Messages waiting for the dispatch thread.",
          sources.QueueMessages ? sources.QueueMessages() : 0);

    const std::vector<const TVtDestinationCounters*> classes = m.Destinations();
    out.Family("vantrel_destination_messages_total", "counter", "Messages delivered, by destination class.");
    for (const TVtDestinationCounters* d : classes)
        out.Sample("vantrel_destination_messages_total", {{"destination", d->Name}}, Read(d->Delivered));
    out.Family("vantrel_destination_failures_total", "counter", "Deliveries that failed, by destination class.");
    for (const TVtDestinationCounters* d : classes)
        out.Sample("vantrel_destination_failures_total", {{"destination", d->Name}}, Read(d->Failed));
    out.Family("vantrel_destination_dropped_messages_total", "counter",
               "Messages a destination lost: its queue was full, the stop came first, or its spool was full.");
    for (const TVtDestinationCounters* d : classes)
        for (size_t r = 0; r < VtDropReasonCount; ++r)
            out.Sample("vantrel_destination_dropped_messages_total",
                       {{"destination", d->Name}, {"reason", DropReasonName(static_cast<TVtDropReason>(r))}},
                       Read(d->Dropped[r]));
    out.Family("vantrel_destination_queue_messages", "gauge",
               "Messages waiting in the destinations' own queues, by destination class.");
    for (const TVtDestinationCounters* d : classes)
        out.Sample("vantrel_destination_queue_messages", {{"destination", d->Name}},
                   d->Queued.load(std::memory_order_relaxed));
    Gauge(out, "vantrel_spool_bytes", "Bytes held in the spools on disk.", m.SpoolBytes.load(std::memory_order_relaxed));
    Gauge(out, "vantrel_tcp_connections", "TCP (and TLS) connections open now.",
          m.TcpConnections.load(std::memory_order_relaxed));
    out.Family("vantrel_build_info", "gauge", "The program's version, as a label; the value is always 1.");
    out.Sample("vantrel_build_info", {{"version", VT_VERSION}}, uint64_t{1});

    const os::TProcessStats p = os::ReadProcessStats();
    if (p.ResidentBytes)
        out.Single("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
                   static_cast<double>(*p.ResidentBytes));
    if (p.OpenFds)
        out.Single("process_open_fds", "gauge", "Number of open file descriptors.", static_cast<double>(*p.OpenFds));
    out.Single("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.",
               p.CpuSeconds);
    if (p.StartTimeSeconds)
        out.Single("process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.",
                   *p.StartTimeSeconds);
    return out.Text();
}

TVtHttpResponse HealthResponse(const std::vector<std::string>& problems) {
    if (problems.empty()) return {200, std::string(kJson), "{\"status\":\"ok\"}\n"};
    std::string body = "{\"status\":\"failing\",\"reasons\":[";
    for (size_t i = 0; i < problems.size(); ++i) {
        if (i > 0) body += ',';
        AppendJsonString(body, problems[i]);
    }
    body += "]}\n";
    return {503, std::string(kJson), body};
}

std::string RenderBindings(const std::vector<TVtBindingInfo>& bindings) {
    std::string out = "[";
    for (size_t i = 0; i < bindings.size(); ++i) {
        const TVtBindingInfo& b = bindings[i];
        out += i > 0 ? ",\n" : "\n";
        out += "{\"id\":";
        AppendJsonString(out, b.ID);
        out += ",\"destination\":";
        AppendJsonString(out, b.Destination);
        out += ",\"firstRegistered\":\"";
        out += IsoDate(b.FirstRegisteredDay);
        out += "\",\"expires\":";
        if (b.ExpiryDay) {
            out += '"';
            out += IsoDate(*b.ExpiryDay);
            out += '"';
        } else {
            out += "null";
        }
        out += '}';
    }
    out += bindings.empty() ? "]\n" : "\n]\n";
    return out;
}

TVtMonitoring::TVtMonitoring(asio::io_context& io, TVtMonitoringSources sources)
    : FSources(std::move(sources)), FServer(io, [this](const TVtHttpRequest& r) { return Handle(r); }) {}

uint16_t TVtMonitoring::Port() const { return FServer.Listening() ? FServer.LocalEndpoint().port() : 0; }

void TVtMonitoring::Close() {
    if (FServer.Listening()) VtLog(lmInfo, texts::MonitoringStopped);
    FServer.Close();
    FAddress.clear();
}

void TVtMonitoring::Apply(const std::string& address) {
    // The same address again: a reload leaves a working endpoint alone, and
    // tries once more one that could not listen.
    if (address == FAddress && (address.empty() || FServer.Listening())) return;
    Close();
    FAddress = address;
    if (address.empty()) return;
    const std::optional<TVtListenEndpoint> at = ParseListenEndpoint(address);
    if (!at) {
        VtLog(lmError, VtFormat(texts::MonitoringBadAddress, address));
        return;
    }
    try {
        FServer.Listen(asio::ip::tcp::endpoint(asio::ip::make_address(at->Address), at->Port));
        TVtListenEndpoint bound = *at;
        bound.Port = Port();
        VtLog(lmInfo, VtFormat(texts::MonitoringListening, EndpointText(bound)));
    } catch (const std::system_error& e) {
        VtLog(lmError, VtFormat(texts::MonitoringNotListening, EndpointText(*at), e.code().message()));
    }
}

TVtHttpResponse TVtMonitoring::Handle(const TVtHttpRequest& request) {
    const std::string_view path = request.Path();
    if (path == "/metrics") return {200, std::string(VtMetricsContentType), RenderMetrics(FSources)};
    if (path == "/health") return HealthResponse(FSources.HealthProblems ? FSources.HealthProblems() : std::vector<std::string>{});
    if (path == "/bindings") {
        const auto list = FSources.Bindings ? FSources.Bindings() : nullptr;
        return {200, std::string(kJson), RenderBindings(list ? *list : std::vector<TVtBindingInfo>{})};
    }
    if (path == "/")
        return {200, "text/plain; charset=utf-8", "vtdispatcher monitoring: /metrics, /health, /bindings\n"};
    return {404, "text/plain; charset=utf-8", "not found: try /metrics, /health or /bindings\n"};
}

}  // namespace vt
