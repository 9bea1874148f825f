// The Kafka destination's options and records, without a cluster: what is
// refused at registration, how brokers are read (for the loop check), and
// the key and value each message gets.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

#include "codec/VtBase64.h"
#include "codec/VtFraming.h"
#include "support/RecordingHost.h"
#include "transporters/VtKafkaTransporter.h"

namespace vt {
namespace {

// Sets the destination name before the options, so errors raised while reading the options can
// quote it, as the Key case expects with destination "Kafka".
std::unique_ptr<TVtKafkaTransporter> Kafka(const std::string& options) {
    auto t = std::make_unique<TVtKafkaTransporter>();
    t->SetDestinationDetails("Kafka");
    t->SetOptions(options);
    return t;
}

TEST(KafkaOptions, ChoicesAreCheckedAndRequiredOptionsMissing) {
    struct Case {
        const char* Options;
        bool Valid;
        const char* Line;  // part of the error line
    };
    // Each case gives an option string, whether it must be accepted, and a piece of text that some
    // logged line must contain. Option values are matched without regard to case ("category",
    // "Packet"). An unknown option such as Partition is refused by name.
    const Case cases[] = {
        {"Brokers=b:1;Topic=t", true, ""},
        {"Brokers=b:1;Topic=t;Key=category;Acks=leader;Compression=zstd;Format=packet", true, ""},
        {"Brokers=b:1;Topic=t;Key=Thread", false, "\"Thread\" is not a value of option Key in destination \"Kafka\" (one of DispatchID, Category, None)"},
        {"Brokers=b:1;Topic=t;Acks=2", false, "\"2\" is not a value of option Acks"},
        {"Brokers=b:1;Topic=t;Compression=Brotli", false, "option Compression"},
        {"Brokers=b:1;Topic=t;Format=Xml", false, "option Format"},
        {"Brokers=b:1", false, "Topic option not specified"},
        {"Topic=t", false, "Brokers option not specified"},
        {"Brokers=b:1;Topic=t;Partition=3", false, "Partition=3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Options);
        // A fresh host for each case, so log lines from one case cannot satisfy the check of the
        // next.
        test::TRecordingHost host;
        const auto t = Kafka(c.Options);
        EXPECT_EQ(t->InvalidDestinationDetails(), !c.Valid);
        // An empty Line passes at once; otherwise some logged line must contain it.
        bool found = std::string(c.Line).empty();
        for (const auto& e : host.Log())
            if (e.Text.find(c.Line) != std::string::npos) found = true;
        EXPECT_TRUE(found);
    }
}

TEST(KafkaOptions, BrokerAddressesAreReadAsTheClientReadsThem) {
    const auto t = Kafka("Brokers= k1:9093 ,k2,[::1]:9094,PLAINTEXT://k3:1,bad:port,:5,k4:70000;Topic=t");
    const std::vector<std::pair<std::string, int>> expected{{"k1", 9093}, {"k2", 9092}, {"::1", 9094}, {"k3", 1}};
    EXPECT_EQ(t->BrokerAddresses(), expected);
}

TEST(KafkaRecords, KeyAndValueFollowTheOptions) {
    TVantrelMessage m;
    m.SetMsgType(1);
    m.SetDispatchID("ID1");
    m.SetCategory("Cat");
    m.SetMsgText("hello \"there\"\n");
    struct Case {
        const char* Options;
        std::string Key;
    };
    // The empty suffix tests the default, which keys by DispatchID. Key=None gives an empty key.
    const Case cases[] = {{"", "ID1"}, {";Key=Category", "Cat"}, {";Key=None", ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Options);
        EXPECT_EQ(Kafka(std::string("Brokers=b;Topic=t") + c.Options)->RecordKey(m), c.Key);
    }
    // Json: one object with every field, no line break after it.
    const std::string json = Kafka("Brokers=b;Topic=t")->RecordValue(m);
    EXPECT_EQ(nlohmann::json::parse(json)["MsgText"], "hello \"there\"\n");
    // The last character is the closing brace, so no newline follows the object.
    EXPECT_EQ(json.back(), '}');
    // Packet: the datagram text, which gives the message back.
    const std::string packet = Kafka("Brokers=b;Topic=t;Format=Packet")->RecordValue(m);
    // A Packet value round-trips: parse the datagram to its base64 text, decode that to a
    // transport packet, and rebuild the message. The quotes and newline in the text must survive.
    const auto base64 = ParseUdpDatagram(packet);
    ASSERT_TRUE(base64);
    TVantrelMessage back;
    back.SetAsTransportPacket(DecodeBase64Packet(*base64));
    EXPECT_EQ(back.MsgText(), m.MsgText());
    EXPECT_EQ(back.Category(), "Cat");
}

}  // namespace
}  // namespace vt
