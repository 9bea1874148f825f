// The Kafka destination with the real dispatcher against librdkafka's mock
// cluster (three brokers, tests/tools/KafkaMockCluster.cpp, in a process of
// its own). Numbered messages go to the dispatcher over TCP; what reached the
// topic is read back with librdkafka's consumer.

#include <gtest/gtest.h>

#include <librdkafka/rdkafka.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/VtClientChannels.h"
#include "codec/VtBase64.h"
#include "codec/VtFraming.h"
#include "core/VantrelMessage.h"
#include "platform/VtOsProcess.h"
#include "support/DispatcherProcess.h"
#include "support/TempFolders.h"
#include "support/ToolRunner.h"

namespace vt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TDispatcherProcess;
using test::TTempFolders;
using test::WaitUntil;

// Joins without the literal-first operator+, on which GCC 12 warns wrongly.
std::string Join(std::string a, const std::string& b) {
    // Appends b to the copy of a taken by value.
    a += b;
    return a;
}

// The mock creates the topic "logs" with this many partitions ("logs:3" below), and ReadTopic
// assigns exactly these partitions.
constexpr int kPartitions = 3;

// HasKey tells a missing key apart from an empty one, since Key alone is empty in both cases.
struct TRecord {
    int32_t Partition = 0;
    int64_t Offset = 0;
    std::string Key;  // empty: none
    bool HasKey = false;
    std::string Value;
};

// Every record of the topic's partitions, read from the beginning until
// `expected` have come or `limit` has passed.
std::vector<TRecord> ReadTopic(const std::string& bootstrap, const std::string& topic, size_t expected,
                               std::chrono::milliseconds limit = 30s) {
    // Receives the text of any failing conf_set or rd_kafka_new; only rd_kafka_new's result is
    // checked.
    char error[512] = {};
    // rd_kafka_new takes ownership of conf when it succeeds.
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "bootstrap.servers", bootstrap.c_str(), error, sizeof error);
    // group.id is required for a consumer. With auto commit off, no offsets are stored for the
    // group.
    rd_kafka_conf_set(conf, "group.id", "vt-test-reader", error, sizeof error);
    rd_kafka_conf_set(conf, "enable.auto.commit", "false", error, sizeof error);
    // Silences librdkafka's own log output.
    rd_kafka_conf_set(conf, "log_level", "0", error, sizeof error);
    rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_CONSUMER, conf, error, sizeof error);
    std::vector<TRecord> out;
    if (rk == nullptr) {
        ADD_FAILURE() << "consumer: " << error;
        return out;
    }
    // Partitions are assigned by hand, not by subscribing: there is no group rebalance to wait
    // for, and every call reads every partition from the beginning. Because of this, callers
    // expect the records of earlier cases as well (before + kCount).
    rd_kafka_topic_partition_list_t* parts = rd_kafka_topic_partition_list_new(kPartitions);
    for (int p = 0; p < kPartitions; ++p)
        rd_kafka_topic_partition_list_add(parts, topic.c_str(), p)->offset = RD_KAFKA_OFFSET_BEGINNING;
    rd_kafka_assign(rk, parts);
    rd_kafka_topic_partition_list_destroy(parts);
    const auto end = std::chrono::steady_clock::now() + limit;
    // Stops at exactly `expected` records or at the deadline, so the result can be short and never
    // longer; callers compare its size.
    while (out.size() < expected && std::chrono::steady_clock::now() < end) {
        // The 100 ms poll lets the deadline be checked regularly; null means nothing has arrived
        // yet.
        rd_kafka_message_t* m = rd_kafka_consumer_poll(rk, 100);
        if (m == nullptr) continue;
        // Error events are skipped but still destroyed.
        if (m->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
            TRecord r;
            r.Partition = m->partition;
            r.Offset = m->offset;
            r.HasKey = m->key != nullptr;
            if (m->key != nullptr) r.Key.assign(static_cast<const char*>(m->key), m->key_len);
            r.Value.assign(static_cast<const char*>(m->payload), m->len);
            out.push_back(std::move(r));
        }
        rd_kafka_message_destroy(m);
    }
    // The consumer is closed before it is destroyed.
    rd_kafka_consumer_close(rk);
    rd_kafka_destroy(rk);
    return out;
}

// The message text of a record, as its format holds it.
std::string TextOf(const TRecord& r, bool json) {
    if (json) {
        // Parsed without exceptions: bad input gives a discarded value, and the marker text
        // returned then makes NumberIn yield -1.
        const auto j = nlohmann::json::parse(r.Value, nullptr, false);
        if (j.is_discarded() || !j.contains("MsgText")) return "<not a message object: " + r.Value + ">";
        return j["MsgText"].get<std::string>();
    }
    // In the Packet format the value is a UDP datagram around a base64 packet, which is decoded
    // back into a message.
    const auto base64 = ParseUdpDatagram(r.Value);
    if (!base64) return "<not a datagram: " + r.Value + ">";
    TVantrelMessage m;
    m.SetAsTransportPacket(DecodeBase64Packet(*base64));
    return m.MsgText();
}

// "n=42" gives 42. Text without the prefix, or a number stoi cannot parse, gives -1; stoi stops at
// the first non-digit, so "n=12x" gives 12.
int NumberIn(const std::string& text) {
    if (!text.starts_with("n=")) return -1;
    try {
        return std::stoi(text.substr(2));
    } catch (...) {
        return -1;
    }
}

// Cycles through three keys, for example 7 → "c1" and 9 → "c0".
std::string Category(int n) { return Join("c", std::to_string(n % 3)); }

// App name, computer name and timestamp are fixed, so only type, ID, text and category differ
// between messages. Type 91 carries a destination to register, and type 1 an ordinary message.
TVantrelMessage Entry(const std::string& id, int32_t type, const std::string& text, const std::string& category = "") {
    TVantrelMessage m;
    m.SetMsgType(type);
    m.SetDispatchID(id);
    m.SetMsgText(text);
    m.SetCategory(category);
    m.SetAppName("KafkaTest");
    m.SetComputerName("HOST1");
    m.SetTimeStamp({3600000, 739000});
    return m;
}

// The dispatcher's log as one text, appended to failures.
std::string AllLines(const TDispatcherProcess& d) {
    std::string all;
    for (const std::string& l : d.LogLines()) all.append(l).append("\n");
    return all;
}

class KafkaDestination : public ::testing::Test {
protected:
    // The control file must exist, empty, before the mock starts, because the mock takes its
    // commands from it.
    void SetUp() override {
        Folders.emplace();
        Tools.emplace(*Folders);
        Control = Folders->Root() / "kafka-control";
        TTempFolders::WriteFile(Control, "");
        MockPid = Tools->Start(
            {VT_KAFKA_MOCK_PATH, Control.string(), Join("logs:", std::to_string(kPartitions)), "!missing"}, "mock");
        ASSERT_GT(MockPid, 0);
        // The mock's first output line carries the broker list, so the test waits up to 20 s for a
        // whole line.
        ASSERT_TRUE(WaitUntil([&] { return Tools->Out("mock").find('\n') != std::string::npos; }, 20s))
            << Tools->Err("mock");
        const std::string first = Tools->Out("mock").substr(0, Tools->Out("mock").find('\n'));
        ASSERT_TRUE(first.starts_with("bootstrap ")) << first;
        // Skips "bootstrap " (ten characters). The dispatcher is started only once the broker list
        // is known.
        Bootstrap = first.substr(10);
        Dispatcher.emplace(*Folders);
        ASSERT_TRUE(Dispatcher->Start());
    }
    // The dispatcher goes first, so it is gone before the cluster is. The mock is then asked to
    // quit through the control file, and killed if it has not ended within 10 s.
    void TearDown() override {
        Dispatcher.reset();
        if (MockPid > 0) {
            Command("quit");
            if (!os::WaitProcess(MockPid, 10s)) {
                os::SignalProcess(MockPid, "KILL");
                os::WaitProcess(MockPid, 5s);
            }
        }
    }

    // The whole file is rewritten with the new line added at its end, so earlier commands stay in
    // place.
    void Command(const std::string& line) {
        std::string text = TTempFolders::ReadFile(Control);
        text += line + "\n";
        TTempFolders::WriteFile(Control, text);
    }
    std::string Destination(const std::string& options) const {
        return "Kafka[Brokers=" + Bootstrap + ";" + options + "]";
    }
    void Send(const std::vector<TVantrelMessage>& msgs) {
        // Each call opens its own TCP connection and sends the messages on it in order.
        TVtTcpChannel channel("127.0.0.1", Dispatcher->TcpPort());
        for (const TVantrelMessage& m : msgs) channel.Send(vmfUTF8Packet, m.AsTransportPacket());
    }
    // Binds the destination to the dispatch ID `id` (8 characters, as the
    // log line shows so many), which the messages sent next carry.
    void Register(const std::string& destination, const std::string& id = "KafkaApp") {
        // Stored so that SendNumbers sends under the ID just registered.
        Id = id;
        Send({Entry(Id, 91, destination)});
        ASSERT_TRUE(Dispatcher->WaitForLog("Dispatch ID " + Id + " registered")) << AllLines(*Dispatcher);
    }
    // Every number below `count` arrives on the topic "logs" (at least once:
    // a spool may send again what a failure left unconfirmed), and nothing
    // else does.
    void ExpectEveryNumberOnTheTopic(int count) {
        // Counts per number; any record without a number is counted under -1.
        std::map<int, int> seen;
        ASSERT_TRUE(WaitUntil(
            [&] {
                seen.clear();
                // Each try reads at most `count` records, for up to 2 s, from the beginning of the
                // topic; tries repeat for up to 90 s until `count` distinct numbers are seen.
                for (const TRecord& r : ReadTopic(Bootstrap, "logs", count, 2s)) ++seen[NumberIn(TextOf(r, true))];
                return seen.size() >= static_cast<size_t>(count);
            },
            90s))
            << AllLines(*Dispatcher);
        for (int n = 0; n < count; ++n) EXPECT_GE(seen[n], 1) << "number " << n;
        EXPECT_EQ(seen.count(-1), 0u);
    }
    void SendNumbers(int from, int to) {
        std::vector<TVantrelMessage> msgs;
        for (int n = from; n < to; ++n) msgs.push_back(Entry(Id, 1, Join("n=", std::to_string(n)), Category(n)));
        Send(msgs);
    }

    // Held in optionals so that SetUp builds them in order after the mock is known, and TearDown
    // can end the dispatcher before telling the mock to quit.
    std::optional<TTempFolders> Folders;
    std::optional<test::TToolRunner> Tools;
    fs::path Control;
    int32_t MockPid = -1;
    std::string Bootstrap;
    std::string Id = "KafkaApp";
    std::optional<TDispatcherProcess> Dispatcher;
};

TEST_F(KafkaDestination, EveryMessageArrivesOnceInOrderPerKeyInEachFormat) {
    struct Case {
        const char* Options;
        bool Json;
        // The key each number's record must carry (nullopt: none).
        std::optional<std::string> (*Key)(int n);
    };
    const Case cases[] = {
        {"Topic=logs", true, [](int) -> std::optional<std::string> { return std::string("KafkaID0"); }},
        {"Topic=logs;Key=Category;Format=Packet;Compression=Gzip", false,
         [](int n) -> std::optional<std::string> { return Category(n); }},
        {"Topic=logs;Key=None;Acks=Leader;BatchSize=7;FlushMilliseconds=20", true,
         [](int) -> std::optional<std::string> { return std::nullopt; }},
    };
    constexpr int kCount = 300;
    size_t before = 0;
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Options);
        // A dispatch ID of its own for each case's binding.
        Register(Destination(c.Options), Join("KafkaID", std::to_string(run)));
        // The cases send 0–299, 300–599 and 600–899, so earlier cases always carry lower numbers.
        const int base = run++ * kCount;
        SendNumbers(base, base + kCount);
        // The whole topic is read again, so this case's count is added to the records of earlier
        // cases.
        std::vector<TRecord> records = ReadTopic(Bootstrap, "logs", before + kCount);
        ASSERT_EQ(records.size(), before + kCount) << AllLines(*Dispatcher);
        // Only this case's records: those of earlier cases come first in
        // each partition, and carry lower numbers.
        std::map<int, int> seen;
        std::map<std::string, int> lastPerKey;
        std::map<int32_t, int> lastPerPartition;
        for (const TRecord& r : records) {
            const int n = NumberIn(TextOf(r, c.Json));
            if (n < base) continue;
            ASSERT_LT(n, base + kCount) << r.Value;
            ++seen[n];
            const std::optional<std::string> key = c.Key(n);
            EXPECT_EQ(r.HasKey, key.has_value()) << n;
            // Records of one key share a partition and keep their order.
            if (key) {
                EXPECT_EQ(r.Key, *key) << n;
                // The first record of a key is stored; each later record of that key must carry a
                // higher number.
                auto [it, fresh] = lastPerKey.try_emplace(*key, n);
                if (!fresh) {
                    EXPECT_GT(n, it->second) << "key " << *key;
                }
                it->second = n;
            }
            // Within each partition, numbers must rise, whether or not the records have a key.
            auto [it, fresh] = lastPerPartition.try_emplace(r.Partition, n);
            if (!fresh) {
                EXPECT_GT(n, it->second) << "partition " << r.Partition;
            }
            it->second = n;
        }
        // Exactly once: a duplicate gives 2 and a loss gives 0.
        for (int n = base; n < base + kCount; ++n) EXPECT_EQ(seen[n], 1) << "number " << n;
        before += kCount;
    }
}

TEST_F(KafkaDestination, TheJsonValueHoldsTheMessageFields) {
    Register(Destination("Topic=logs"));
    // A quote and a line break check that the JSON escaping survives the round trip.
    TVantrelMessage m = Entry(Id, 1, "quote \" and\nline", "Cat");
    m.SetDetails("details");
    m.SetThreadName("worker");
    Send({m});
    const std::vector<TRecord> records = ReadTopic(Bootstrap, "logs", 1);
    ASSERT_EQ(records.size(), 1u);
    const auto j = nlohmann::json::parse(records[0].Value);
    EXPECT_EQ(j["MsgText"], "quote \" and\nline");
    EXPECT_EQ(j["MsgType"], 1);
    EXPECT_EQ(j["DispatchID"], Id);
    EXPECT_EQ(j["Category"], "Cat");
    EXPECT_EQ(j["Details"], "details");
    EXPECT_EQ(j["ThreadName"], "worker");
    EXPECT_EQ(j["AppName"], "KafkaTest");
    EXPECT_EQ(j["ComputerName"], "HOST1");
    // One object, no line break after it.
    EXPECT_NE(records[0].Value.back(), '\n');
}

TEST_F(KafkaDestination, TheClusterGoingAwayMidStreamLosesNothingWithASpool) {
    constexpr int kCount = 400;
    Register(Destination("Topic=logs;Key=Category;Spool=True;DeliveryTimeout=2000;FlushMilliseconds=20"));
    SendNumbers(0, kCount / 4);
    // The first quarter (0–99) is confirmed on the topic before any broker goes down.
    ASSERT_EQ(ReadTopic(Bootstrap, "logs", kCount / 4).size(), static_cast<size_t>(kCount / 4));
    // All three brokers are taken down.
    for (int b = 1; b <= 3; ++b) Command(Join("down ", std::to_string(b)));
    // Waits until the mock echoes "down 3", so the later sends happen with the cluster down.
    ASSERT_TRUE(WaitUntil([&] { return Tools->Out("mock").find("down 3") != std::string::npos; }));
    // The second quarter (100–199) is sent while no broker is up; with a 2000 ms delivery timeout
    // these fail into the spool.
    SendNumbers(kCount / 4, kCount / 2);
    // The failures are logged once, and the messages wait in the spool.
    ASSERT_TRUE(Dispatcher->WaitForLog("messages not delivered", 20s)) << AllLines(*Dispatcher);
    // The third quarter is also sent while the cluster is down, after the failure has been logged
    // once.
    SendNumbers(kCount / 2, 3 * kCount / 4);
    for (int b = 1; b <= 3; ++b) Command(Join("up ", std::to_string(b)));
    // The last quarter follows the brokers' return; all 400 must then reach the topic.
    SendNumbers(3 * kCount / 4, kCount);
    ASSERT_TRUE(Dispatcher->WaitForLog("delivers again", 60s)) << AllLines(*Dispatcher);
    ExpectEveryNumberOnTheTopic(kCount);
    // The failure line appears once, not once per failed message or batch.
    EXPECT_EQ(Dispatcher->CountLog("messages not delivered"), 1u) << AllLines(*Dispatcher);
}

TEST_F(KafkaDestination, OneBrokerGoingAwayMidStreamLosesNothing) {
    // Broker 1 may lead some of the topic's partitions (the mock cluster
    // chooses): what goes there waits (in the producer, or in the spool once
    // it times out) until the broker is back.
    constexpr int kCount = 400;
    Register(Destination("Topic=logs;Key=Category;Spool=True;DeliveryTimeout=2000;FlushMilliseconds=20"));
    SendNumbers(0, kCount / 4);
    ASSERT_EQ(ReadTopic(Bootstrap, "logs", kCount / 4).size(), static_cast<size_t>(kCount / 4));
    Command("down 1");
    ASSERT_TRUE(WaitUntil([&] { return Tools->Out("mock").find("down 1") != std::string::npos; }));
    SendNumbers(kCount / 4, 3 * kCount / 4);
    // Three seconds is past the 2000 ms delivery timeout, so messages waiting for broker 1 time
    // out into the spool.
    std::this_thread::sleep_for(3s);  // past the delivery timeout
    Command("up 1");
    SendNumbers(3 * kCount / 4, kCount);
    ExpectEveryNumberOnTheTopic(kCount);
}

TEST_F(KafkaDestination, ATopicThatDoesNotExistIsLoggedOncePerSpell) {
    // The mock is started with "!missing", and this topic is expected not to exist.
    Register(Destination("Topic=missing;DeliveryTimeout=6000;FlushMilliseconds=10"));
    SendNumbers(0, 3);
    const std::string line = "Kafka topic missing does not exist (brokers " + Bootstrap + ")";
    ASSERT_TRUE(Dispatcher->WaitForLog(line, 30s)) << AllLines(*Dispatcher);
    SendNumbers(3, 6);
    // Those fail as well, within their timeout, without a second line.
    std::this_thread::sleep_for(8s);
    EXPECT_EQ(Dispatcher->CountLog("does not exist"), 1u) << AllLines(*Dispatcher);
    // And nothing went to an existing topic by mistake.
    EXPECT_TRUE(ReadTopic(Bootstrap, "logs", 1, 3s).empty());
}

TEST_F(KafkaDestination, BadOptionsAreRefusedAtRegistration) {
    struct Case {
        std::string Options;
        std::string Line;
    };
    // Each case is a bad option and the log line it is expected to produce; an unknown option is
    // expected to be quoted as it was written.
    const Case cases[] = {
        {"Topic=logs;Key=Thread", "\"Thread\" is not a value of option Key"},
        {"Topic=logs;Acks=Some", "\"Some\" is not a value of option Acks"},
        {"Topic=logs;Compression=Brotli", "\"Brotli\" is not a value of option Compression"},
        {"Topic=logs;Format=Xml", "\"Xml\" is not a value of option Format"},
        {"Key=None", "Topic option not specified"},
        {"Topic=logs;Colour=Red", "Colour=Red"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Options);
        // All cases register under the same ID, and each waits for its own refusal line.
        Send({Entry(Id, 91, Destination(c.Options))});
        EXPECT_TRUE(Dispatcher->WaitForLog(c.Line)) << AllLines(*Dispatcher);
    }
    // Written without Destination(), so this registration carries no Brokers option.
    Send({Entry(Id, 91, "Kafka[Topic=logs]")});
    EXPECT_TRUE(Dispatcher->WaitForLog("Brokers option not specified")) << AllLines(*Dispatcher);
}

}  // namespace
}  // namespace vt
