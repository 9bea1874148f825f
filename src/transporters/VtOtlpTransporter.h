#pragma once
// The destination "OTLP": exports the messages as OpenTelemetry log records
// to a collector over OTLP/HTTP in the JSON encoding (VtOtlpJson.h), posted to
// URL + "/v1/logs". The lane hands it batches (BatchSize messages, or fewer
// after FlushMilliseconds); a batch is one request.
//
// A reply of 429, 502, 503 or 504 is tried again after the seconds of its
// Retry-After (else after 1 s, doubling), up to kMaxAttempts requests and
// kMaxRetryWait in all; any other status outside 2xx, or no reply, fails the
// batch (spooled with Spool=True). The values of Headers are secrets: they go
// to the collector only, and every text this class produces masks them.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "transporters/VtHttpClient.h"
#include "transporters/VtTransporters.h"

namespace vt {

class TVtOtlpTransporter : public TVtTransporter {
public:
    static constexpr int kMaxAttempts = 5;
    static constexpr std::chrono::seconds kMaxRetryWait{30};
    static constexpr std::chrono::milliseconds kRequestTimeout{10000};
    static constexpr std::chrono::milliseconds kConnectTimeout{5000};

    TVtOtlpTransporter();
    ~TVtOtlpTransporter() override;

    static const TVtTransporterClass& Class();
    static const TVtOptionTable& Options();
    const TVtTransporterClass& TransporterClass() const override { return Class(); }

    // URL is required; each header must be "name:value".
    void SetOptions(const std::string& text) override;

    size_t BatchLimit() const override { return static_cast<size_t>(FBatchSize); }
    std::chrono::milliseconds BatchWait() const override { return std::chrono::milliseconds(FFlushMs); }
    std::vector<bool> DeliverBatch(std::span<TVantrelMessage* const> msgs) override;

    const std::string& URL() const { return FURL; }
    // Where the requests go.
    std::string ExportAddress() const;
    // The header lines of Headers ("Name: value").
    const std::vector<std::string>& HeaderLines() const { return FHeaderLines; }
    bool Gzip() const { return FGzip; }
    // Bound of one request; tests shorten it.
    void SetRequestTimeout(std::chrono::milliseconds timeout) { FRequestTimeout = timeout; }

protected:
    // One message alone, as a batch of one; throws when it is not exported.
    void DeliverMessage(TVantrelMessage& msg) override;

private:
    // Posts the body until it is taken, refused or retries run out; "" when
    // taken, else why not.
    std::string Export(const std::string& body);

    std::unique_ptr<TVtHttpClient> FHttp;
    TVtFailureSpell FSpell;
    // Option values; their defaults come from the option table.
    std::string FURL;
    std::string FHeadersText;
    std::vector<std::string> FHeaderLines;
    std::string FCompressionText;
    bool FGzip = false;
    int32_t FBatchSize = 512;
    int32_t FFlushMs = 1000;
    std::chrono::milliseconds FRequestTimeout = kRequestTimeout;
};

}  // namespace vt
