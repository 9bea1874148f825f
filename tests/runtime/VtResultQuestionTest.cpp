// The registration-result question on a TCP connection, with another thread
// standing in for the dispatch thread: the connection waits for the answer
// without holding up the replies' order, and a stop or a dropped question
// ends the wait.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/VtFormatCodes.h"
#include "receivers/VtReceivers.h"
#include "support/ReceiverTestSupport.h"

namespace vt {
namespace {

using test::Bytes;
using test::TTcpTestClient;
using namespace std::chrono_literals;

Bytes Answer(uint32_t state, const std::string& text) {
    Bytes out;
    test::PutBE32(out, static_cast<uint32_t>(vmfRegistrationResult));
    test::PutBE32(out, state);
    test::PutBE32(out, static_cast<uint32_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

Bytes Join(std::initializer_list<Bytes> parts) { return test::Concat(parts); }

class ResultQuestionConcurrent : public ::testing::Test {
protected:
    void SetUp() override {
        Receiver.SetPort(0);
        Receiver.SetActive(true);
        ASSERT_TRUE(Receiver.Listening());
    }
    void TearDown() override {
        Stop = true;
        if (Consumer.joinable()) Consumer.join();
    }
    std::unique_ptr<TTcpTestClient> Connect() {
        auto c = std::make_unique<TTcpTestClient>();
        EXPECT_TRUE(c->Connect(Receiver.ListeningPort()));
        return c;
    }
    // Takes the queue's messages as the dispatch thread does; a question is
    // answered with the text of the message before it, after a pause that
    // lets the connection wait.
    void StartConsumer() {
        Consumer = std::thread([this] {
            std::string last;
            while (!Stop) {
                auto m = Queue.TakeFirst();
                if (!m) {
                    std::this_thread::sleep_for(1ms);
                    continue;
                }
                if (m->ResultTicket()) {
                    std::this_thread::sleep_for(50ms);
                    m->ResultTicket()->Answer({vrsBound, m->DispatchID() + ":" + last});
                } else {
                    last = m->MsgText();
                }
            }
        });
    }

    TVtEvent Event{VtMessageAvailableSignalName, true, false};
    TVantrelMessageQueue Queue{&Event};
    test::TRecordingHost Host;
    TVtTcpReceiver Receiver{Queue};
    std::atomic<bool> Stop{false};
    std::thread Consumer;
};

TEST_F(ResultQuestionConcurrent, TheAnswerStandsBetweenTheRepliesOfTheFramesAroundIt) {
    StartConsumer();
    auto c = Connect();
    const Bytes question = test::TcpFrame(vmfRegistrationResult, "ID1");
    const Bytes sent = Join({test::PacketFrame(test::Packet("MsgText=one")), question,
                             test::PacketFrame(test::Packet("MsgText=two")), question});
    const Bytes expected = Join({test::Replies(1), Answer(1, "ID1:one"), test::Replies(1), Answer(1, "ID1:two")});
    c->Send(sent);
    EXPECT_EQ(c->Read(expected.size(), 10s), expected);
}

// Many connections ask at once, each between messages of its own: each gets
// its answers in the place of its questions, naming its own last message.
TEST_F(ResultQuestionConcurrent, ManyConnectionsAskAtOnceAndEachGetsItsOwnAnswersInPlace) {
    constexpr int kConnections = 24;
    Consumer = std::thread([this] {
        std::map<uint64_t, std::string> last;  // by connection
        while (!Stop) {
            auto m = Queue.TakeFirst();
            if (!m) {
                std::this_thread::sleep_for(1ms);
                continue;
            }
            if (m->ResultTicket())
                m->ResultTicket()->Answer({vrsBound, m->DispatchID() + ":" + last[m->Origin()]});
            else
                last[m->Origin()] = m->MsgText();
        }
    });
    std::vector<std::unique_ptr<TTcpTestClient>> clients;
    std::vector<Bytes> expected;
    for (int c = 0; c < kConnections; ++c) {
        const std::string n = std::to_string(c);
        const Bytes question = test::TcpFrame(vmfRegistrationResult, "ID" + n);
        clients.push_back(Connect());
        clients.back()->Send(Join({test::PacketFrame(test::Packet("MsgText=" + n + "a")), question,
                                   test::PacketFrame(test::Packet("MsgText=" + n + "b")), question,
                                   test::PacketFrame(test::Packet("MsgText=" + n + "c"))}));
        expected.push_back(Join({test::Replies(1), Answer(1, "ID" + n + ":" + n + "a"), test::Replies(1),
                                 Answer(1, "ID" + n + ":" + n + "b"), test::Replies(1)}));
    }
    for (int c = 0; c < kConnections; ++c)
        EXPECT_EQ(clients[static_cast<size_t>(c)]->Read(expected[static_cast<size_t>(c)].size(), 10s),
                  expected[static_cast<size_t>(c)])
            << "connection " << c;
}

TEST_F(ResultQuestionConcurrent, AStopEndsAConnectionWaitingForAnAnswer) {
    // Nobody takes the question.
    auto c = Connect();
    c->Send(test::TcpFrame(vmfRegistrationResult, "ID1"));
    ASSERT_TRUE(test::WaitUntil([&] { return Queue.Backlog() == 1; }, 10s));
    auto stopped = std::async(std::launch::async, [&] { Receiver.SetActive(false); });
    const bool prompt = stopped.wait_for(5s) == std::future_status::ready;
    if (!prompt) Queue.Empty(false);  // answers the question, so that the test ends
    stopped.get();
    EXPECT_TRUE(prompt) << "the connection went on waiting for the answer";
    EXPECT_EQ(Receiver.OpenConnections(), 0u);
}

TEST_F(ResultQuestionConcurrent, AQuestionDroppedFromTheQueueIsAnsweredAsUnanswered) {
    auto c = Connect();
    c->Send(test::TcpFrame(vmfRegistrationResult, "ID1"));
    ASSERT_TRUE(test::WaitUntil([&] { return Queue.Backlog() == 1; }, 10s));
    Queue.Empty(false);
    EXPECT_EQ(c->Read(12, 10s), Answer(vrsUnanswered, ""));
    // The connection goes on.
    c->Send(test::PacketFrame(test::Packet("MsgText=after")));
    EXPECT_EQ(c->Read(4, 10s), test::Replies(1));
}

}  // namespace
}  // namespace vt
