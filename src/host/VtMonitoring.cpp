/*
 * Builds the monitoring outputs from the shared counters in Metrics() and the functions in
 * TVtMonitoringSources: a status as JSON and as text, bindings as JSON and as text, a metrics
 * text, and a health answer. Any source function may be empty; it then counts as no problems,
 * zero, or no bindings. TVtMonitoring owns the HTTP server. Apply starts, keeps or restarts it for
 * an address, and Handle maps each request path to a renderer. Counters are loaded one at a time,
 * so one rendering can mix values taken at slightly different moments.
 */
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
    // Day 0 is 1899-12-30 and day 2 is 1900-01-01; negative numbers count back from that day.
    const year_month_day d{sys_days{year{1899} / December / 30} + days{day}};
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                  static_cast<unsigned>(d.day()));
    return buf;
}

// Declares a family holding a single unlabelled sample; Gauge below does the same with a signed
// value.
void Counter(TVtMetricsText& out, std::string_view name, std::string_view help, uint64_t value) {
    out.Family(name, "counter", help);
    out.Sample(name, {}, value);
}

void Gauge(TVtMetricsText& out, std::string_view name, std::string_view help, int64_t value) {
    out.Family(name, "gauge", help);
    out.Sample(name, {}, value);
}

// Relaxed loads: each counter is read on its own, with no ordering against the others.
uint64_t Read(const std::atomic<uint64_t>& c) { return c.load(std::memory_order_relaxed); }

}  // namespace

namespace {

// These helpers write only a JSON key and its value; each caller adds the commas and braces around
// them.
void Key(std::string& out, std::string_view name) {
    AppendJsonString(out, name);
    out += ':';
}

void Number(std::string& out, std::string_view name, int64_t v) {
    Key(out, name);
    out += std::to_string(v);
}

void UNumber(std::string& out, std::string_view name, uint64_t v) {
    Key(out, name);
    out += std::to_string(v);
}

}  // namespace

std::string RenderStatus(const TVtMonitoringSources& sources) {
    const TVtMetrics& m = Metrics();
    // Called once, so the status word and the reasons list come from the same answer.
    const std::vector<std::string> problems = sources.HealthProblems ? sources.HealthProblems() : std::vector<std::string>{};
    std::string out = "{";
    Key(out, "status");
    // Any reported problem makes the status "failing"; the reasons array is empty exactly when the
    // status is "ok".
    AppendJsonString(out, problems.empty() ? "ok" : "failing");
    out += ',';
    Key(out, "reasons");
    out += '[';
    for (size_t i = 0; i < problems.size(); ++i) {
        if (i > 0) out += ',';
        AppendJsonString(out, problems[i]);
    }
    out += "],";
    Key(out, "version");
    AppendJsonString(out, VT_VERSION);
    out += ',';
    // A missing queue or binding source reports 0 instead of leaving the key out, so the object's
    // keys are the same every time.
    Number(out, "queue", sources.QueueMessages ? sources.QueueMessages() : 0);
    out += ',';
    Number(out, "bindings", sources.BindingCount ? sources.BindingCount() : 0);
    out += ',';
    Key(out, "received");
    out += '{';
    // The same fixed order is used in all three renderers, so the keys under "received" always
    // come in this order.
    constexpr TVtInputChannel channels[] = {TVtInputChannel::Local, TVtInputChannel::Tcp, TVtInputChannel::Tls,
                                            TVtInputChannel::Udp};
    for (size_t i = 0; i < std::size(channels); ++i) {
        const TVtChannelCounters& c = m.Channel(channels[i]);
        if (i > 0) out += ',';
        Key(out, ChannelName(channels[i]));
        out += '{';
        UNumber(out, "messages", Read(c.Messages));
        out += ',';
        UNumber(out, "bytes", Read(c.Bytes));
        out += ',';
        UNumber(out, "rejected", Read(c.Rejected));
        out += '}';
    }
    out += "},";
    UNumber(out, "dispatched", Read(m.Dispatched));
    out += ',';
    UNumber(out, "unrouted", Read(m.Unrouted));
    out += ',';
    Key(out, "blocked");
    out += '{';
    UNumber(out, "category", Read(m.BlockedByCategory));
    out += ',';
    UNumber(out, "type", Read(m.BlockedByType));
    out += "},";
    Key(out, "registrations");
    out += '{';
    UNumber(out, "bound", Read(m.RegistrationsBound));
    out += ',';
    UNumber(out, "refused", Read(m.RegistrationsRefused));
    out += ',';
    UNumber(out, "kept", Read(m.RegistrationsKept));
    out += "},";
    Key(out, "destinations");
    out += '{';
    // One object per destination class, keyed by its name; its "dropped" object has one key per
    // drop reason, from 0 to VtDropReasonCount - 1.
    const std::vector<const TVtDestinationCounters*> classes = m.Destinations();
    for (size_t i = 0; i < classes.size(); ++i) {
        const TVtDestinationCounters& d = *classes[i];
        if (i > 0) out += ',';
        Key(out, d.Name);
        out += '{';
        UNumber(out, "delivered", Read(d.Delivered));
        out += ',';
        UNumber(out, "failed", Read(d.Failed));
        out += ',';
        Number(out, "queued", d.Queued.load(std::memory_order_relaxed));
        out += ',';
        Key(out, "dropped");
        out += '{';
        for (size_t r = 0; r < VtDropReasonCount; ++r) {
            if (r > 0) out += ',';
            UNumber(out, DropReasonName(static_cast<TVtDropReason>(r)), Read(d.Dropped[r]));
        }
        out += "}}";
    }
    out += "},";
    Number(out, "spoolBytes", m.SpoolBytes.load(std::memory_order_relaxed));
    out += ',';
    Number(out, "tcpConnections", m.TcpConnections.load(std::memory_order_relaxed));
    // The object ends with a line break, as the other JSON bodies here do.
    out += "}\n";
    return out;
}

// Shows the same counts as RenderStatus as aligned lines for a reader; each health problem gets
// its own indented line under the status.
std::string RenderStatusText(const TVtMonitoringSources& sources) {
    const TVtMetrics& m = Metrics();
    const std::vector<std::string> problems = sources.HealthProblems ? sources.HealthProblems() : std::vector<std::string>{};
    std::string out = "Status:        ";
    if (problems.empty()) {
        out += "ok\n";
    } else {
        out += "failing\n";
        for (const std::string& p : problems) out += "  " + p + "\n";
    }
    out += VtFormat("Version:       %s\n", std::string(VT_VERSION));
    // The queue count is cast to int for the %d format.
    out += VtFormat("Queue:         %d messages\n", static_cast<int>(sources.QueueMessages ? sources.QueueMessages() : 0));
    out += VtFormat("Bindings:      %d\n", sources.BindingCount ? sources.BindingCount() : 0);
    out += "Received:     ";
    constexpr TVtInputChannel channels[] = {TVtInputChannel::Local, TVtInputChannel::Tcp, TVtInputChannel::Tls,
                                            TVtInputChannel::Udp};
    // Each channel adds a space, its name, a space and its message count, plus " (N rejected)"
    // only when N is above 0; a comma follows every channel but Udp, whose entry ends the line.
    for (const TVtInputChannel c : channels) {
        out += ' ';
        out += ChannelName(c);
        out += ' ';
        out += std::to_string(Read(m.Channel(c).Messages));
        if (const uint64_t rejected = Read(m.Channel(c).Rejected); rejected > 0)
            out += " (" + std::to_string(rejected) + " rejected)";
        out += c == TVtInputChannel::Udp ? "\n" : ",";
    }
    out += "Dispatched:    " + std::to_string(Read(m.Dispatched)) + ", unrouted " + std::to_string(Read(m.Unrouted)) +
           ", blocked " + std::to_string(Read(m.BlockedByCategory)) + " by category and " +
           std::to_string(Read(m.BlockedByType)) + " by type\n";
    out += "Registrations: " + std::to_string(Read(m.RegistrationsBound)) + " bound, " +
           std::to_string(Read(m.RegistrationsRefused)) + " refused, " + std::to_string(Read(m.RegistrationsKept)) +
           " kept\n";
    for (const TVtDestinationCounters* d : m.Destinations()) {
        uint64_t dropped = 0;
        // The text shows one dropped total per destination, summed over all drop reasons, where
        // the JSON lists each reason separately.
        for (const auto& n : d->Dropped) dropped += Read(n);
        out += "Destination " + d->Name + ": " + std::to_string(Read(d->Delivered)) + " delivered, " +
               std::to_string(Read(d->Failed)) + " failed, " + std::to_string(d->Queued.load(std::memory_order_relaxed)) +
               " waiting, " + std::to_string(dropped) + " dropped\n";
    }
    out += "Spool:         " + std::to_string(m.SpoolBytes.load(std::memory_order_relaxed)) + " bytes\n";
    out += "TCP connections: " + std::to_string(m.TcpConnections.load(std::memory_order_relaxed)) + "\n";
    return out;
}

std::string RenderBindingsText(const std::vector<TVtBindingInfo>& bindings) {
    // An empty list gets a sentence instead of empty output.
    if (bindings.empty()) return "No dispatch ID is bound.\n";
    std::string out;
    for (const TVtBindingInfo& b : bindings) {
        out += b.ID;
        out += "  since ";
        out += IsoDate(b.FirstRegisteredDay);
        // A binding without an expiry day reads ", never expires".
        out += b.ExpiryDay ? ", expires " + IsoDate(*b.ExpiryDay) : std::string(", never expires");
        out += "  ";
        out += b.Destination;
        out += '\n';
    }
    return out;
}

// Each family is declared once, before its samples, and all samples of one family are written
// together.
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
    // One sample for every pair of destination and drop reason, zeros included, so 3 classes and 3
    // reasons would give 9 samples.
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

    // The process figures come from the operating system; resident memory, open descriptors and
    // start time are written only when they could be read, CPU seconds always.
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

// No problems gives 200 with a bare status; any problem gives 503 with the reasons listed, so a
// single problem "x" yields {"status":"failing","reasons":["x"]}.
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

// Writes a JSON array with one object per line; an empty list gives "[]" and a line break, and a
// binding without an expiry day gets "expires":null.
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

// Returns 0 when not listening; otherwise it returns the port actually bound, which differs from
// the configured one when that was 0.
uint16_t TVtMonitoring::Port() const { return FServer.Listening() ? FServer.LocalEndpoint().port() : 0; }

void TVtMonitoring::Close() {
    // Only a server that was listening logs its stop.
    if (FServer.Listening()) VtLog(lmInfo, texts::MonitoringStopped);
    FServer.Close();
    // Cleared so that a following Apply with the old address is not taken as a no-op.
    FAddress.clear();
}

void TVtMonitoring::Apply(const std::string& address) {
    // The same address again: a reload leaves a working endpoint alone, and
    // tries once more one that could not listen.
    if (address == FAddress && (address.empty() || FServer.Listening())) return;
    Close();
    // Stored before the address is parsed or bound, so a failure keeps it and the next Apply with
    // the same address tries again instead of returning early.
    FAddress = address;
    // An empty address switches monitoring off.
    if (address.empty()) return;
    const std::optional<TVtListenEndpoint> at = ParseListenEndpoint(address);
    if (!at) {
        VtLog(lmError, VtFormat(texts::MonitoringBadAddress, address));
        return;
    }
    try {
        // A failure to make the address or to listen is caught as std::system_error and logged
        // with the system's reason.
        FServer.Listen(asio::ip::tcp::endpoint(asio::ip::make_address(at->Address), at->Port));
        TVtListenEndpoint bound = *at;
        // The log names the port the socket got, not the one parsed.
        bound.Port = Port();
        VtLog(lmInfo, VtFormat(texts::MonitoringListening, EndpointText(bound)));
    } catch (const std::system_error& e) {
        VtLog(lmError, VtFormat(texts::MonitoringNotListening, EndpointText(*at), e.code().message()));
    }
}

TVtHttpResponse TVtMonitoring::Handle(const TVtHttpRequest& request) {
    const std::string_view path = request.Path();
    // Only these four exact paths are served; every other path gets 404.
    if (path == "/metrics") return {200, std::string(VtMetricsContentType), RenderMetrics(FSources)};
    // HealthProblems is asked afresh on each request; a missing source counts as healthy.
    if (path == "/health") return HealthResponse(FSources.HealthProblems ? FSources.HealthProblems() : std::vector<std::string>{});
    if (path == "/bindings") {
        // A missing source and a null result both render as an empty array.
        const auto list = FSources.Bindings ? FSources.Bindings() : nullptr;
        return {200, std::string(kJson), RenderBindings(list ? *list : std::vector<TVtBindingInfo>{})};
    }
    if (path == "/")
        return {200, "text/plain; charset=utf-8", "vtdispatcher monitoring: /metrics, /health, /bindings\n"};
    return {404, "text/plain; charset=utf-8", "not found: try /metrics, /health or /bindings\n"};
}

}  // namespace vt
