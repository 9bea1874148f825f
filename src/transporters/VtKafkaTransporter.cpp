/*
 * Sends messages to a Kafka topic through librdkafka. SetOptions reads and checks the option
 * texts, EnsureProducer builds one producer handle from them on first need, and DeliverBatch
 * produces a whole batch, then polls until every record has a delivery report or a deadline
 * passes. Each record carries a number from a process-wide counter as its opaque value. OnDelivery
 * maps that number back to a slot of the current batch, so TProducer's per-batch vectors are the
 * state shared between DeliverBatch and the callback. Failures and recoveries go through FSpell,
 * and a producer with a fatal error is dropped so that the next batch builds a new one.
 */
#include "transporters/VtKafkaTransporter.h"

#include <librdkafka/rdkafka.h>

#include <algorithm>
#include <array>
#include <atomic>

#include "base/VtErrors.h"
#include "base/VtFormat.h"
#include "base/VtIntText.h"
#include "base/VtText.h"
#include "codec/VtBase64.h"
#include "codec/VtFraming.h"
#include "codec/VtMessageJson.h"
#include "core/VtDispatcherGlobal.h"
#include "core/VtLogTexts.h"

namespace vt {

namespace {

using Clock = std::chrono::steady_clock;

// The values a choice option takes, in its option text, and what each means
// to librdkafka.
struct TChoice {
    std::string_view Text;
    const char* Kafka;
};
// Key and Format are not librdkafka settings, so their Kafka field stays empty; SetOptions maps
// them by their position in the array instead.
constexpr std::array<TChoice, 3> kKeys{{{"DispatchID", ""}, {"Category", ""}, {"None", ""}}};
constexpr std::array<TChoice, 2> kAcks{{{"All", "all"}, {"Leader", "1"}}};
constexpr std::array<TChoice, 5> kCompressions{
    {{"None", "none"}, {"Gzip", "gzip"}, {"Snappy", "snappy"}, {"Lz4", "lz4"}, {"Zstd", "zstd"}}};
constexpr std::array<TChoice, 2> kFormats{{{"Json", ""}, {"Packet", ""}}};

template <size_t N>
const TChoice* FindChoice(const std::array<TChoice, N>& choices, std::string_view text) {
    for (const TChoice& c : choices)
        if (SameTextAscii(c.Text, text)) return &c;
    return nullptr;
}

template <size_t N>
std::string ChoiceList(const std::array<TChoice, N>& choices) {
    std::string out;
    for (const TChoice& c : choices) {
        if (!out.empty()) out += ", ";
        out += c.Text;
    }
    return out;
}

// Every record produced gets a number of its own as its opaque value, so that
// a late delivery report (one for a batch given up on) never touches a batch
// that is gone.
std::atomic<uint64_t> gNextRecord{1};

// Both the client-side error (double underscore) and the broker's error count as a missing topic,
// so either one selects the topic-missing log text.
bool TopicMissing(rd_kafka_resp_err_t err) {
    return err == RD_KAFKA_RESP_ERR__UNKNOWN_TOPIC || err == RD_KAFKA_RESP_ERR_UNKNOWN_TOPIC_OR_PART;
}

}  // namespace

// One librdkafka handle plus the bookkeeping of the batch in flight; OnDelivery receives this
// object's address as the handle's opaque.
struct TVtKafkaTransporter::TProducer {
    rd_kafka_t* Handle = nullptr;
    // The batch being delivered: its first record's number and, per record,
    // whether its report came and its outcome.
    uint64_t First = 0;
    std::vector<bool> Reported;
    std::vector<rd_kafka_resp_err_t> Errors;
    // Records of the current batch still without a report; DeliverBatch polls until it reaches
    // zero.
    size_t Pending = 0;

    // Purging makes librdkafka fail what is still queued or in flight, and the poll serves those
    // reports; they fall outside the cleared batch and are ignored before the handle is destroyed.
    ~TProducer() {
        if (Handle == nullptr) return;
        // Every batch waited for its reports: nothing is left to send.
        rd_kafka_purge(Handle, RD_KAFKA_PURGE_F_QUEUE | RD_KAFKA_PURGE_F_INFLIGHT);
        rd_kafka_poll(Handle, 0);
        rd_kafka_destroy(Handle);
    }

    static void OnDelivery(rd_kafka_t*, const rd_kafka_message_t* m, void* opaque) {
        auto* self = static_cast<TProducer*>(opaque);
        const auto record = reinterpret_cast<uintptr_t>(m->_private);
        // Drops reports for numbers outside [First, First + size). Example: First=7 with 3 records
        // accepts 7, 8 and 9 only; once the vectors are cleared, size is 0 and every report is
        // dropped. The first test keeps the unsigned subtraction from wrapping.
        if (record < self->First || record - self->First >= self->Reported.size()) return;
        const size_t i = record - self->First;
        // A second report for the same record must not decrement Pending twice.
        if (self->Reported[i]) return;
        self->Reported[i] = true;
        self->Errors[i] = m->err;
        --self->Pending;
    }
    // librdkafka's own log and error events: the outcome of every record is
    // reported through its delivery report, and logged from there once per
    // spell; these would repeat the same trouble every few seconds.
    static void OnLog(const rd_kafka_t*, int, const char*, const char*) {}
    static void OnError(rd_kafka_t*, int, const char*, void*) {}
};

const TVtOptionTable& TVtKafkaTransporter::Options() {
    using T = TVtKafkaTransporter;
    using V = TVtOptionValue;
    static constexpr TVtOptionDef kOptions[] = {
        {"Brokers", TVtOptionType::Text, "",
         "Bootstrap brokers, \"host:port\" separated by \",\" (port 9092 when left out). Required.",
         [](TVtTransporter& t, const V& v) { static_cast<T&>(t).FBrokers.assign(TrimBlanks(v.Text)); },
         [](const TVtTransporter& t) { return OptionText(static_cast<const T&>(t).FBrokers); }},
        {"Topic", TVtOptionType::Text, "", "The topic the records go to; it must exist. Required.",
         [](TVtTransporter& t, const V& v) { static_cast<T&>(t).FTopic.assign(TrimBlanks(v.Text)); },
         [](const TVtTransporter& t) { return OptionText(static_cast<const T&>(t).FTopic); }},
        {"Key", TVtOptionType::Text, "DispatchID",
         "The record key: DispatchID, Category or None. Records with the same key keep their order; None "
         "spreads them over the partitions.",
         [](TVtTransporter& t, const V& v) { static_cast<T&>(t).FKeyText.assign(v.Text); },
         [](const TVtTransporter& t) { return OptionText(static_cast<const T&>(t).FKeyText); }},
        {"Acks", TVtOptionType::Text, "All",
         "All: a record counts as delivered once every in-sync replica has it, and the producer is "
         "idempotent (retries neither duplicate nor reorder); Leader: once the partition leader has it.",
         [](TVtTransporter& t, const V& v) { static_cast<T&>(t).FAcksText.assign(v.Text); },
         [](const TVtTransporter& t) { return OptionText(static_cast<const T&>(t).FAcksText); }},
        {"Compression", TVtOptionType::Text, "None", "None, Gzip, Snappy, Lz4 or Zstd.",
         [](TVtTransporter& t, const V& v) { static_cast<T&>(t).FCompressionText.assign(v.Text); },
         [](const TVtTransporter& t) { return OptionText(static_cast<const T&>(t).FCompressionText); }},
        {"Format", TVtOptionType::Text, "Json",
         "Json: the record value is the message as one JSON object (as \"vtlcat --json\" prints it); "
         "Packet: the text of a UDP datagram of the message.",
         [](TVtTransporter& t, const V& v) { static_cast<T&>(t).FFormatText.assign(v.Text); },
         [](const TVtTransporter& t) { return OptionText(static_cast<const T&>(t).FFormatText); }},
        {"BatchSize", TVtOptionType::Integer, "500", "Most messages produced at once (at least 1).",
         [](TVtTransporter& t, const V& v) { static_cast<T&>(t).FBatchSize = std::max(1, v.Int); },
         [](const TVtTransporter& t) { return OptionText(static_cast<const T&>(t).FBatchSize); }},
        {"FlushMilliseconds", TVtOptionType::Integer, "100",
         "How long fewer than BatchSize waiting messages wait for more before they are produced.",
         [](TVtTransporter& t, const V& v) { static_cast<T&>(t).FFlushMs = std::max(0, v.Int); },
         [](const TVtTransporter& t) { return OptionText(static_cast<const T&>(t).FFlushMs); }},
        {"DeliveryTimeout", TVtOptionType::Integer, "30000",
         "Milliseconds a record may take, retries included, before it counts as not delivered (at least 1000).",
         [](TVtTransporter& t, const V& v) { static_cast<T&>(t).FDeliveryTimeoutMs = std::max(1000, v.Int); },
         [](const TVtTransporter& t) { return OptionText(static_cast<const T&>(t).FDeliveryTimeoutMs); }},
        QueueSizeOption,
        SpoolOption,
        SpoolSizeOption,
    };
    static const TVtOptionTable table{kOptions, nullptr};
    return table;
}

const TVtTransporterClass& TVtKafkaTransporter::Class() {
    static const TVtTransporterClass cls{
        "Kafka", []() -> std::unique_ptr<TVtTransporter> { return std::make_unique<TVtKafkaTransporter>(); },
        &Options(),
        "Produces every message as one record to a Kafka topic (librdkafka), in batches, on a thread of its "
        "own. A message counts as delivered only once the cluster has confirmed it; one that is not (brokers "
        "away, topic missing) is counted, logged once per spell of failures and lost, or kept on disk and "
        "produced again with Spool=True. Example: "
        "Kafka[Brokers=kafka1:9092,kafka2:9092;Topic=vantrel-logs;Key=Category]",
        TVtSendFailure::Log(texts::KafkaSendException), true};
    return cls;
}

TVtKafkaTransporter::TVtKafkaTransporter() { ApplyOptionDefaults(); }

// Defined here, where TProducer is a complete type, so the unique_ptr can destroy it; the
// destructor purges whatever is left.
TVtKafkaTransporter::~TVtKafkaTransporter() { FProducer.reset(); }

void TVtKafkaTransporter::SetOptions(const std::string& text) {
    // The base class applies the option text to the fields first; the checks below then work on
    // the resulting values.
    TVtTransporter::SetOptions(text);
    if (FBrokers.empty()) Invalidate(VtFormat(texts::KafkaOptionMissing, std::string("Brokers"), GetDestinationDetails()));
    if (FTopic.empty()) Invalidate(VtFormat(texts::KafkaOptionMissing, std::string("Topic"), GetDestinationDetails()));
    // Reports an unknown choice through Invalidate and returns null, so FKey and FFormat keep
    // their previous values in that case.
    const auto check = [this](const auto& choices, const std::string& value, const char* option) -> const TChoice* {
        const TChoice* c = FindChoice(choices, value);
        if (c == nullptr)
            Invalidate(VtFormat(texts::KafkaOptionInvalid, value, std::string(option), GetDestinationDetails(),
                                ChoiceList(choices)));
        return c;
    };
    if (const TChoice* c = check(kKeys, FKeyText, "Key"))
        FKey = c == &kKeys[0] ? TKey::DispatchID : (c == &kKeys[1] ? TKey::Category : TKey::None);
    if (const TChoice* c = check(kFormats, FFormatText, "Format"))
        FFormat = c == &kFormats[0] ? TFormat::Json : TFormat::Packet;
    check(kAcks, FAcksText, "Acks");
    check(kCompressions, FCompressionText, "Compression");
}

std::vector<std::pair<std::string, int>> TVtKafkaTransporter::BrokerAddresses() const {
    std::vector<std::pair<std::string, int>> out;
    std::string_view rest = FBrokers;
    while (!rest.empty()) {
        const size_t comma = rest.find(',');
        std::string_view entry = TrimBlanks(rest.substr(0, comma));
        // With no comma left, the whole rest was this entry and the loop ends.
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        if (const size_t scheme = entry.find("://"); scheme != std::string_view::npos) entry = entry.substr(scheme + 3);
        if (entry.empty()) continue;
        std::string_view host = entry;
        std::string_view port;
        if (entry.front() == '[') {
            const size_t close = entry.find(']');
            if (close == std::string_view::npos) continue;
            host = entry.substr(1, close - 1);
            if (close + 1 < entry.size() && entry[close + 1] == ':') port = entry.substr(close + 2);
        } else if (const size_t colon = entry.rfind(':'); colon != std::string_view::npos) {
            host = entry.substr(0, colon);
            port = entry.substr(colon + 1);
        }
        int32_t p = 9092;
        if (!port.empty() && ParseInt32Text(port, p) != TIntTextResult::Ok) continue;
        if (host.empty() || p < 1 || p > 65535) continue;
        out.emplace_back(std::string(host), p);
    }
    return out;
}

std::string TVtKafkaTransporter::RecordValue(const TVantrelMessage& msg) const {
    // Packet format: the message's transport packet, Base64-encoded, then turned into UDP datagram
    // text.
    if (FFormat == TFormat::Packet) return UdpDatagramFromBase64(EncodeBase64Packet(msg.AsTransportPacket()));
    std::string out = "{";
    AppendJsonMessageFields(out, msg);
    out += '}';
    return out;
}

// An empty result means no key; DeliverBatch then passes a null key pointer.
std::string TVtKafkaTransporter::RecordKey(const TVantrelMessage& msg) const {
    switch (FKey) {
        case TKey::DispatchID:
            return msg.DispatchID();
        case TKey::Category:
            return msg.Category();
        case TKey::None:
            break;
    }
    return {};
}

// FSpell logs only the first failure of a spell, so repeated failed batches do not flood the log.
void TVtKafkaTransporter::NoteFailure(const std::string& reason, bool topicMissing) {
    FSpell.Failed(topicMissing ? VtFormat(texts::KafkaTopicMissing, FTopic, FBrokers)
                               : VtFormat(texts::KafkaDeliveryFailed, ShownDestination(*this), reason));
}

bool TVtKafkaTransporter::EnsureProducer() {
    if (FProducer) return true;
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    char error[512] = {};
    // Turns any rejected setting into an exception, so one catch cleans up the configuration
    // whichever setting failed.
    const auto set = [&](const char* name, const std::string& value) {
        if (rd_kafka_conf_set(conf, name, value.c_str(), error, sizeof error) != RD_KAFKA_CONF_OK)
            throw EVtDispatcherException(error);
    };
    // Created before the configuration so its address can be the opaque; moving the unique_ptr
    // into FProducer keeps that address valid.
    auto producer = std::make_unique<TProducer>();
    try {
        // Only "Leader" selects acks=1 without idempotence; any other value, including an
        // unmatched text, gives acks=all with idempotence.
        const bool all = FindChoice(kAcks, FAcksText) != &kAcks[1];
        set("bootstrap.servers", FBrokers);
        set("client.id", "vtdispatcher");
        set("acks", all ? "all" : "1");
        set("enable.idempotence", all ? "true" : "false");
        const TChoice* compression = FindChoice(kCompressions, FCompressionText);
        set("compression.codec", compression != nullptr ? compression->Kafka : "none");
        // The lane gathers the batch already; librdkafka need not wait more.
        set("linger.ms", "5");
        set("message.timeout.ms", std::to_string(FDeliveryTimeoutMs));
        // A topic that does not exist is an error, not something to create.
        set("allow.auto.create.topics", "false");
        // How long a topic the cluster does not know may take to appear
        // before its records fail as "unknown topic": well within the
        // delivery timeout, or they would only time out, and the log could
        // not say that the topic is missing.
        set("topic.metadata.propagation.max.ms", std::to_string(std::min(FDeliveryTimeoutMs / 3, 30000)));
        rd_kafka_conf_set_dr_msg_cb(conf, &TProducer::OnDelivery);
        rd_kafka_conf_set_log_cb(conf, &TProducer::OnLog);
        rd_kafka_conf_set_error_cb(conf, &TProducer::OnError);
        rd_kafka_conf_set_opaque(conf, producer.get());
    } catch (const EVtDispatcherException& e) {
        rd_kafka_conf_destroy(conf);
        FSpell.Failed(VtFormat(texts::KafkaProducerFailed, ShownDestination(*this), std::string(e.what())));
        return false;
    }
    // On success the handle owns the configuration.
    producer->Handle = rd_kafka_new(RD_KAFKA_PRODUCER, conf, error, sizeof error);
    // rd_kafka_new takes the configuration only on success, so on failure it is still this code's
    // to destroy.
    if (producer->Handle == nullptr) {
        rd_kafka_conf_destroy(conf);
        FSpell.Failed(VtFormat(texts::KafkaProducerFailed, ShownDestination(*this), std::string(error)));
        return false;
    }
    FProducer = std::move(producer);
    return true;
}

std::vector<bool> TVtKafkaTransporter::DeliverBatch(std::span<TVantrelMessage* const> msgs) {
    // All false by default: an empty batch or a producer that cannot be built delivers nothing.
    std::vector<bool> done(msgs.size(), false);
    if (msgs.empty() || !EnsureProducer()) return done;
    TProducer& p = *FProducer;
    const size_t n = msgs.size();
    // fetch_add returns the old value. Example: with the counter at 10 and n=3, this batch owns
    // 10, 11 and 12, and the next one starts at 13.
    p.First = gNextRecord.fetch_add(n);
    p.Reported.assign(n, false);
    p.Errors.assign(n, RD_KAFKA_RESP_ERR_NO_ERROR);
    p.Pending = n;
    // librdkafka reports every record within its message timeout; the margin
    // covers its own bookkeeping.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(FDeliveryTimeoutMs) + std::chrono::seconds(5);
    for (size_t i = 0; i < n; ++i) {
        const std::string value = RecordValue(*msgs[i]);
        const std::string key = RecordKey(*msgs[i]);
        void* record = reinterpret_cast<void*>(static_cast<uintptr_t>(p.First + i));
        // The fields as an array: producev's argument macros are GNU
        // statement expressions, which clang refuses as an extension.
        rd_kafka_vu_t fields[5] = {};
        fields[0].vtype = RD_KAFKA_VTYPE_TOPIC;
        fields[0].u.cstr = FTopic.c_str();
        fields[1].vtype = RD_KAFKA_VTYPE_MSGFLAGS;
        // The copy flag makes librdkafka keep its own copy, which is needed because value and key
        // are destroyed at the end of each iteration.
        fields[1].u.i = RD_KAFKA_MSG_F_COPY;
        fields[2].vtype = RD_KAFKA_VTYPE_VALUE;
        fields[2].u.mem.ptr = const_cast<char*>(value.data());
        fields[2].u.mem.size = value.size();
        fields[3].vtype = RD_KAFKA_VTYPE_KEY;
        fields[3].u.mem.ptr = key.empty() ? nullptr : const_cast<char*>(key.data());
        fields[3].u.mem.size = key.size();
        fields[4].vtype = RD_KAFKA_VTYPE_OPAQUE;
        fields[4].u.ptr = record;
        rd_kafka_resp_err_t err;
        // Retries only while the local queue is full, polling 50 ms at a time to serve reports and
        // free room, until the deadline.
        for (;;) {
            rd_kafka_error_t* error = rd_kafka_produceva(p.Handle, fields, 5);
            err = error == nullptr ? RD_KAFKA_RESP_ERR_NO_ERROR : rd_kafka_error_code(error);
            if (error != nullptr) rd_kafka_error_destroy(error);
            // librdkafka's own queue is full: let it send, then try again.
            if (err != RD_KAFKA_RESP_ERR__QUEUE_FULL || Clock::now() >= deadline) break;
            rd_kafka_poll(p.Handle, 50);
        }
        // A record refused at once will get no report, so it is settled here as reported with its
        // error.
        if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
            p.Reported[i] = true;
            p.Errors[i] = err;
            --p.Pending;
        }
    }
    while (p.Pending > 0 && Clock::now() < deadline) rd_kafka_poll(p.Handle, 100);
    if (p.Pending > 0) {
        // Given up on: taken back from librdkafka, so that nothing of this
        // batch is sent behind the next one's back.
        rd_kafka_purge(p.Handle, RD_KAFKA_PURGE_F_QUEUE | RD_KAFKA_PURGE_F_INFLIGHT);
        rd_kafka_poll(p.Handle, 0);
    }
    rd_kafka_resp_err_t firstError = RD_KAFKA_RESP_ERR_NO_ERROR;
    // A record counts as done only with a report and no error. The first failure picks the reason
    // logged, and a record never reported counts as timed out.
    for (size_t i = 0; i < n; ++i) {
        done[i] = p.Reported[i] && p.Errors[i] == RD_KAFKA_RESP_ERR_NO_ERROR;
        if (!done[i] && firstError == RD_KAFKA_RESP_ERR_NO_ERROR)
            firstError = p.Reported[i] ? p.Errors[i] : RD_KAFKA_RESP_ERR__TIMED_OUT;
    }
    // Late reports must not find this batch.
    p.Reported.clear();
    p.Errors.clear();
    p.Pending = 0;
    if (firstError != RD_KAFKA_RESP_ERR_NO_ERROR) {
        char fatal[256] = {};
        // A fatal error, if any, takes precedence over the first record error as the logged
        // reason.
        const rd_kafka_resp_err_t fatalError = rd_kafka_fatal_error(p.Handle, fatal, sizeof fatal);
        NoteFailure(fatalError != RD_KAFKA_RESP_ERR_NO_ERROR ? std::string(fatal) : std::string(rd_kafka_err2str(firstError)),
                    TopicMissing(firstError));
        // A producer with a fatal error delivers nothing more: the next
        // batch gets a new one.
        if (fatalError != RD_KAFKA_RESP_ERR_NO_ERROR) FProducer.reset();
    } else {
        // A fully delivered batch ends any spell of failures, logging the recovery once.
        FSpell.Succeeded(VtFormat(texts::KafkaDeliversAgain, ShownDestination(*this)));
    }
    return done;
}

void TVtKafkaTransporter::DeliverMessage(TVantrelMessage& msg) {
    // A batch of one; its only flag decides whether to throw.
    TVantrelMessage* one[] = {&msg};
    if (!DeliverBatch(one).front()) throw EVtDispatcherException("the record was not delivered");
}

}  // namespace vt
