/*
 * Implements the OTLP destination: its option table and class, turning option text into checked
 * header lines and a gzip flag, and posting batches. DeliverBatch builds one JSON request body
 * from the messages, gzips it when asked, and hands it to Export, which posts it and retries only
 * on 429, 502, 503 or 504. FSpell reports the first failure of a spell and the first success after
 * it. A single message goes the same way as a batch of one. The HTTP client is made on the first
 * export and kept.
 */
#include "transporters/VtOtlpTransporter.h"

#include <algorithm>
#include <array>
#include <thread>

#include "base/VtErrors.h"
#include "base/VtFormat.h"
#include "base/VtText.h"
#include "codec/VtOtlpJson.h"
#include "codec/VtPacket.h"
#include "core/VtClock.h"
#include "core/VtDispatcherGlobal.h"
#include "core/VtLogTexts.h"

namespace vt {

namespace {

// The characters allowed in a header name are letters, digits and these symbols; a space, colon or
// control character makes the name invalid.
bool IsTokenChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// "name:value" as a header line "name: value"; nullopt when the name is no
// token or the value holds a control character (a line break would let the
// text add headers or a body of its own).
std::optional<std::string> HeaderLine(std::string_view item) {
    // Only the first colon splits, so a value may hold colons: "Authorization:Bearer a:b" gives
    // the name "Authorization" and the value "Bearer a:b".
    const size_t colon = item.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view name = TrimBlanks(item.substr(0, colon));
    const std::string_view value = TrimBlanks(item.substr(colon + 1));
    // An empty name, as in ":x", is refused.
    if (name.empty() || !std::all_of(name.begin(), name.end(), IsTokenChar)) return std::nullopt;
    // A tab (0x09) counts as a control character here, so a value holding one is refused.
    for (const char c : value)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return std::nullopt;
    std::string line(name);
    line += ": ";
    line += value;
    return line;
}

// Any other status outside 2xx, such as 400 or 500, fails at once without a retry.
bool Retryable(long status) { return status == 429 || status == 502 || status == 503 || status == 504; }

}  // namespace

const TVtOptionTable& TVtOtlpTransporter::Options() {
    using T = TVtOtlpTransporter;
    using V = TVtOptionValue;
    // BatchSize below 1 is stored as 1, and FlushMilliseconds below 0 as 0.
    static constexpr TVtOptionDef kOptions[] = {
        {"URL", TVtOptionType::Text, "",
         "Base address of the collector's OTLP/HTTP endpoint (http or https), e.g. http://collector:4318. "
         "Required. The logs are posted to URL + \"/v1/logs\" (a \"/\" at its end is left out).",
         [](TVtTransporter& t, const V& v) { static_cast<T&>(t).FURL.assign(TrimBlanks(v.Text)); },
         [](const TVtTransporter& t) { return OptionText(static_cast<const T&>(t).FURL); }},
        {"Headers", TVtOptionType::Text, "",
         "Headers sent with every request, \"name:value\" separated by \",\" (a value cannot hold a \",\"), "
         "e.g. Authorization:Bearer abc. The values are shown as \"***\" in the dispatcher log; the saved "
         "bindings file holds them, readable by its owner only.",
         [](TVtTransporter& t, const V& v) { static_cast<T&>(t).FHeadersText.assign(v.Text); },
         [](const TVtTransporter& t) { return OptionText(static_cast<const T&>(t).FHeadersText); }},
        {"Compression", TVtOptionType::Text, "None", "None, or Gzip: the body is sent gzip-compressed.",
         [](TVtTransporter& t, const V& v) { static_cast<T&>(t).FCompressionText.assign(v.Text); },
         [](const TVtTransporter& t) { return OptionText(static_cast<const T&>(t).FCompressionText); }},
        {"BatchSize", TVtOptionType::Integer, "512", "Most log records in one request (at least 1).",
         [](TVtTransporter& t, const V& v) { static_cast<T&>(t).FBatchSize = std::max(1, v.Int); },
         [](const TVtTransporter& t) { return OptionText(static_cast<const T&>(t).FBatchSize); }},
        {"FlushMilliseconds", TVtOptionType::Integer, "1000",
         "How long fewer than BatchSize waiting messages wait for more before they are posted.",
         [](TVtTransporter& t, const V& v) { static_cast<T&>(t).FFlushMs = std::max(0, v.Int); },
         [](const TVtTransporter& t) { return OptionText(static_cast<const T&>(t).FFlushMs); }},
        QueueSizeOption,
        SpoolOption,
        SpoolSizeOption,
    };
    static const TVtOptionTable table{kOptions, nullptr};
    return table;
}

const TVtTransporterClass& TVtOtlpTransporter::Class() {
    static const TVtTransporterClass cls{
        "OTLP", []() -> std::unique_ptr<TVtTransporter> { return std::make_unique<TVtOtlpTransporter>(); },
        &Options(),
        "Exports the messages as OpenTelemetry log records to a collector (OTLP/HTTP, JSON encoding), in "
        "batches, on a thread of its own. A reply of 429, 502, 503 or 504 is tried again (after its "
        "Retry-After); any other failure is logged once per spell and the batch lost, or kept on disk and "
        "posted again with Spool=True. Example: OTLP[URL=http://collector:4318;Headers=Authorization:Bearer abc]",
        TVtSendFailure::Log(texts::OtlpSendException), true};
    return cls;
}

// Fills the option fields from the table's defaults, so FCompressionText starts as "None" before
// any SetOptions.
TVtOtlpTransporter::TVtOtlpTransporter() { ApplyOptionDefaults(); }

TVtOtlpTransporter::~TVtOtlpTransporter() { FHttp.reset(); }

void TVtOtlpTransporter::SetOptions(const std::string& text) {
    SetOptionsRequiring(text, "URL", texts::UrlOptionMissing);
    // Also catches a URL that was given but trims to empty, as "URL= ". The check is skipped when
    // the destination is already invalid, so only one reason is reported.
    if (FURL.empty() && !InvalidDestinationDetails()) Invalidate(VtFormat(texts::UrlOptionMissing, GetDestinationDetails()));
    FHeaderLines.clear();
    // Entries are counted from 1 for the message. "A:1, B:2" yields two lines, and a trailing
    // comma ends the loop, since the rest trims to empty. An empty middle entry, as in "A:1,,B:2",
    // has no colon and invalidates entry 2.
    std::string_view rest = FHeadersText;
    int index = 0;
    while (!TrimBlanks(rest).empty()) {
        ++index;
        const size_t comma = rest.find(',');
        const std::optional<std::string> line = HeaderLine(rest.substr(0, comma));
        if (line) {
            FHeaderLines.push_back(*line);
        } else {
            Invalidate(VtFormat(texts::OtlpHeaderInvalid, index, GetDestinationDetails()));
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    // Compared ignoring ASCII case, so "gzip" also turns compression on. Any value other than None
    // or Gzip invalidates and leaves FGzip false.
    FGzip = SameTextAscii(FCompressionText, "Gzip");
    if (!FGzip && !SameTextAscii(FCompressionText, "None"))
        Invalidate(VtFormat(texts::OtlpOptionInvalid, FCompressionText, std::string("Compression"),
                            GetDestinationDetails(), std::string("None, Gzip")));
}

std::string TVtOtlpTransporter::ExportAddress() const {
    std::string url = FURL;
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url + "/v1/logs";
}

std::string TVtOtlpTransporter::Export(const std::string& body) {
    if (FHttp == nullptr) FHttp = std::make_unique<TVtHttpClient>();
    TVtPostRequest r;
    r.Url = ExportAddress();
    // The empty Expect header stops libcurl from sending "Expect: 100-continue" and waiting before
    // the body.
    r.Headers = {"Content-Type: application/json", "Expect:"};
    if (FGzip) r.Headers.emplace_back("Content-Encoding: gzip");
    r.Headers.insert(r.Headers.end(), FHeaderLines.begin(), FHeaderLines.end());
    r.Body = body;
    r.Timeout = FRequestTimeout;
    r.ConnectTimeout = kConnectTimeout;
    std::chrono::seconds waited{0};
    std::chrono::seconds backOff{1};
    for (int attempt = 1;; ++attempt) {
        TVtPostReply response;
        try {
            response = FHttp->Post(r);
        } catch (const std::exception& e) {
            // libcurl's texts name the address, never a header.
            return MaskSecrets(e.what());
        }
        if (response.Status >= 200 && response.Status < 300) return {};
        std::string status = response.StatusLine;
        // Without a status line the text becomes, e.g., "status 503".
        if (status.empty()) {
            status = "status ";
            status += std::to_string(response.Status);
        }
        const std::string why = VtFormat(texts::OtlpStatusFailed, status);
        // Trace with no Retry-After: the waits are 1, 2, 4 and 8 s (15 s in all), and the fifth
        // failed attempt returns.
        if (!Retryable(response.Status) || attempt >= kMaxAttempts) return why;
        std::chrono::seconds wait = response.RetryAfter.value_or(backOff);
        // backOff doubles even when Retry-After decided the wait.
        backOff = std::min(backOff * 2, std::chrono::seconds(30));
        // A wait that would pass kMaxRetryWait gives up without sleeping: Retry-After 20 twice
        // gives 40 > 30.
        if (waited + wait > kMaxRetryWait) return why;
        waited += wait;
        std::this_thread::sleep_for(wait);
    }
}

std::vector<bool> TVtOtlpTransporter::DeliverBatch(std::span<TVantrelMessage* const> msgs) {
    std::vector<bool> done(msgs.size(), false);
    if (msgs.empty()) return done;
    // Milliseconds to nanoseconds, the unit of TakenUnixNano.
    const int64_t now = VtNowUnixMs() * 1000000;
    std::vector<TVtOtlpRecord> records;
    records.reserve(msgs.size());
    // Read back from a spool, a message no longer knows when it was taken:
    // then it is now.
    for (TVantrelMessage* m : msgs) records.push_back({m, m->TakenUnixNano() != 0 ? m->TakenUnixNano() : now});
    std::string body = OtlpLogsRequestJson(records);
    if (FGzip) body = GzipBytes(body);
    // The batch succeeds or fails as a whole; on failure every entry of done stays false.
    const std::string failure = Export(body);
    if (!failure.empty()) {
        FSpell.Failed(VtFormat(texts::OtlpExportFailed, ShownDestination(*this), failure));
        return done;
    }
    FSpell.Succeeded(VtFormat(texts::OtlpExportsAgain, ShownDestination(*this)));
    done.assign(msgs.size(), true);
    return done;
}

void TVtOtlpTransporter::DeliverMessage(TVantrelMessage& msg) {
    TVantrelMessage* one[] = {&msg};
    // The result has exactly one entry, for msg.
    if (!DeliverBatch(one).front()) throw EVtDispatcherException("the log record was not exported");
}

}  // namespace vt
