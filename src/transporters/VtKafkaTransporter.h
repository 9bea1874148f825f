#pragma once
// The destination "Kafka": produces every message as one record to a topic
// of a Kafka cluster, through librdkafka. The lane hands it batches; a batch
// is produced at once and waited for until each record has its delivery
// report, and only a record with a good report counts as delivered (with
// Spool=True, the others go to the spool in order).
//
// The producer is idempotent with Acks=All (the default): librdkafka's own
// retries within DeliveryTimeout neither duplicate nor reorder records of a
// partition. Records with the same key go to the same partition, so their
// order holds per key.
//
// The record value is, with Format=Json, the message as one JSON object
// (VtMessageJson.h, without the line break); with Format=Packet, the text of
// a UDP datagram of the message.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "transporters/VtTransporters.h"

namespace vt {

class TVtKafkaTransporter : public TVtTransporter {
public:
    enum class TKey { DispatchID, Category, None };
    enum class TFormat { Json, Packet };

    TVtKafkaTransporter();
    ~TVtKafkaTransporter() override;

    static const TVtTransporterClass& Class();
    static const TVtOptionTable& Options();
    const TVtTransporterClass& TransporterClass() const override { return Class(); }

    // Brokers and Topic are required; the choices (Key, Acks, Compression,
    // Format) must be one of their values (case-insensitive).
    void SetOptions(const std::string& text) override;

    size_t BatchLimit() const override { return static_cast<size_t>(FBatchSize); }
    std::chrono::milliseconds BatchWait() const override { return std::chrono::milliseconds(FFlushMs); }
    std::vector<bool> DeliverBatch(std::span<TVantrelMessage* const> msgs) override;

    const std::string& Brokers() const { return FBrokers; }
    const std::string& Topic() const { return FTopic; }
    TKey Key() const { return FKey; }
    TFormat Format() const { return FFormat; }
    // Host and port of each entry of Brokers (port 9092 when none is given);
    // entries that cannot be read are left out.
    std::vector<std::pair<std::string, int>> BrokerAddresses() const;

    // The record's value and key for a message (an empty key: none).
    std::string RecordValue(const TVantrelMessage& msg) const;
    std::string RecordKey(const TVantrelMessage& msg) const;

protected:
    // One message alone, as a batch of one; throws when it is not delivered.
    void DeliverMessage(TVantrelMessage& msg) override;

private:
    struct TProducer;
    // Creates the producer on first use; false (logged once per spell) when
    // librdkafka refuses the configuration.
    bool EnsureProducer();
    // Logs the start of a spell of failures once; `topicMissing` names the
    // topic instead of the reason.
    void NoteFailure(const std::string& reason, bool topicMissing);

    std::unique_ptr<TProducer> FProducer;
    TVtFailureSpell FSpell;
    // Option values (raw text for the choices); their defaults come from the
    // option table.
    std::string FBrokers;
    std::string FTopic;
    std::string FKeyText;
    std::string FAcksText;
    std::string FCompressionText;
    std::string FFormatText;
    TKey FKey = TKey::DispatchID;
    TFormat FFormat = TFormat::Json;
    int32_t FBatchSize = 500;
    int32_t FFlushMs = 100;
    int32_t FDeliveryTimeoutMs = 30000;
};

}  // namespace vt
