// What becomes of an error while sending: the class record decides whether
// it reaches the caller, is dropped or is reported, and with which text.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "base/VtErrors.h"
#include "core/VtDispatcherGlobal.h"
#include "support/RecordingHost.h"
#include "transporters/VtHttpTransporter.h"
#include "transporters/VtLiveViewerTransporter.h"
#include "transporters/VtLogFileTransporter.h"
#include "transporters/VtRemoteTransporters.h"
#include "transporters/VtTransporterList.h"

namespace vt {
namespace {

using test::TLogEntry;
using test::TRecordingHost;

using TRaise = std::function<void()>;

const TRaise kNothing = [] {};
TRaise Raise(const char* text) {
    return [text] { throw EVtDispatcherException(text); };
}
const TRaise kClosed = [] { throw EVtClientClosedError("closed"); };
const TRaise kNotStd = [] { throw 42; };

// What reached the caller of SendMessage.
enum class TEscaped { Nothing, StdError, Other };

TEscaped Send(TVtTransporter& t, TVantrelMessage& msg) {
    try {
        t.SendMessage(msg);
    } catch (const std::exception&) {
        return TEscaped::StdError;
    } catch (...) {
        return TEscaped::Other;
    }
    return TEscaped::Nothing;
}

// ---- The base: any record, any hook

const TVtOptionTable kNoOptions{};

class TProbe : public TVtTransporter {
public:
    TProbe(TVtSendFailure failure, TRaise raise, bool report)
        : FClass{"Probe", nullptr, &kNoOptions, "", failure}, FRaise(std::move(raise)), FReport(report) {}
    const TVtTransporterClass& TransporterClass() const override { return FClass; }

    std::vector<std::string> Calls;

protected:
    void DeliverMessage(TVantrelMessage&) override {
        Calls.push_back("deliver");
        FRaise();
    }
    std::optional<std::string> DeliveryFailed(const std::exception& e) override {
        Calls.push_back(std::string("failed ") + e.what());
        if (!FReport) return std::nullopt;
        return std::string("seen ") + e.what();
    }

private:
    TVtTransporterClass FClass;
    TRaise FRaise;
    bool FReport;
};

TEST(TransporterSendFailure, TheRecordSaysWhatBecomesOfAnError) {
    const TVtSendFailure logged = TVtSendFailure::Log("Lost (%s)");
    const struct {
        const char* Name;
        TVtSendFailure Failure;
        TRaise What;
        bool Report;  // what the hook answers
        std::vector<TLogEntry> Log;
        std::vector<std::string> Calls;
        TEscaped Escaped;
    } cases[] = {
        {"log with the record's text",
         logged,
         Raise("x"),
         true,
         {{lmError, "Lost (seen x)"}},
         {"deliver", "failed x"},
         TEscaped::Nothing},
        {"log the error's own text",
         TVtSendFailure::Log(nullptr),
         Raise("100% %s"),
         true,
         {{lmError, "seen 100% %s"}},
         {"deliver", "failed 100% %s"},
         TEscaped::Nothing},
        {"the hook keeps it from the log", logged, Raise("x"), false, {}, {"deliver", "failed x"}, TEscaped::Nothing},
        {"drop", TVtSendFailure::Drop(), Raise("x"), true, {}, {"deliver", "failed x"}, TEscaped::Nothing},
        {"propagate", TVtSendFailure::Propagate(), Raise("x"), true, {}, {"deliver"}, TEscaped::StdError},
        {"the default record propagates", TVtSendFailure{}, Raise("x"), true, {}, {"deliver"}, TEscaped::StdError},
        {"not a std::exception", logged, kNotStd, true, {}, {"deliver"}, TEscaped::Other},
        {"no error", logged, kNothing, true, {}, {"deliver"}, TEscaped::Nothing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TRecordingHost host;
        TProbe t(c.Failure, c.What, c.Report);
        TVantrelMessage msg;
        EXPECT_EQ(Send(t, msg), c.Escaped);
        EXPECT_EQ(host.Log(), c.Log);
        EXPECT_EQ(t.Calls, c.Calls);
    }
}

// ---- The destinations: each class's record and hook

// A destination of class Base whose delivery raises what the test says; the
// rest of the class (record, hook, registration) is its own.
template <class Base>
class TFailing : public Base {
public:
    explicit TFailing(TRaise raise) : FRaise(std::move(raise)) {}
    ~TFailing() override {
        // Nothing to unregister: the class's own delivery would go out.
        if constexpr (std::is_base_of_v<TVtRemoteTransporter, Base>) this->FRegistered = false;
    }

    std::vector<int32_t> Delivered;  // message types, in order

protected:
    void DeliverMessage(TVantrelMessage& msg) override {
        Delivered.push_back(msg.MsgType());
        FRaise();
    }

private:
    TRaise FRaise;
};

template <class Base>
std::unique_ptr<TVtTransporter> MakeFailing(TRaise raise, const std::string& options) {
    auto t = std::make_unique<TFailing<Base>>(std::move(raise));
    if (!options.empty()) t->SetOptions(options);
    return t;
}

TEST(TransporterSendFailure, EachDestinationReportsWithItsOwnText) {
    const struct {
        const char* Name;
        std::function<std::unique_ptr<TVtTransporter>(TRaise)> Make;
        TRaise What;
        std::vector<TLogEntry> Log;
        TEscaped Escaped;
    } cases[] = {
        {"File",
         [](TRaise r) { return MakeFailing<TVtLogFileTransporter>(r, "Path=/tmp/failing.vtl"); },
         Raise("disk full"),
         {{lmError, "disk full"}},
         TEscaped::Nothing},
        {"File, not a std::exception",
         [](TRaise r) { return MakeFailing<TVtLogFileTransporter>(r, "Path=/tmp/failing.vtl"); },
         kNotStd,
         {},
         TEscaped::Other},
        {"TCP",
         [](TRaise r) { return MakeFailing<TVtTcpTransporter>(r, "Host=h;Registered=True"); },
         Raise("reset"),
         {{lmError, "TCP SendMessage Exception (reset)"}},
         TEscaped::Nothing},
        {"TCP, closed in an orderly way",
         [](TRaise r) { return MakeFailing<TVtTcpTransporter>(r, "Host=h;Registered=True"); },
         kClosed,
         {},
         TEscaped::Nothing},
        {"UDP",
         [](TRaise r) { return MakeFailing<TVtUdpTransporter>(r, "Host=h;Registered=True"); },
         Raise("refused"),
         {{lmError, "UDP SendMessage Exception (refused)"}},
         TEscaped::Nothing},
        {"UDP, closed",
         [](TRaise r) { return MakeFailing<TVtUdpTransporter>(r, "Host=h;Registered=True"); },
         kClosed,
         {{lmError, "UDP SendMessage Exception (closed)"}},
         TEscaped::Nothing},
        {"HTTP, the proxy password masked",
         [](TRaise r) {
             return MakeFailing<TVtHttpTransporter>(r, "URL=http://h;Registered=True;ProxyPassword=hunter2");
         },
         Raise("proxy refused hunter2"),
         {{lmError, "HTTP SendMessage Exception (proxy refused ***)"}},
         TEscaped::Nothing},
        {"Viewer",
         [](TRaise r) { return MakeFailing<TVtLiveViewerTransporter>(r, ""); },
         Raise("gone"),
         {},
         TEscaped::Nothing},
        {"Viewer, not a std::exception",
         [](TRaise r) { return MakeFailing<TVtLiveViewerTransporter>(r, ""); },
         kNotStd,
         {},
         TEscaped::Other},
        {"TransporterList",
         [](TRaise r) { return MakeFailing<TVtTransporterList>(r, ""); },
         Raise("x"),
         {},
         TEscaped::StdError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TRecordingHost host;
        const std::unique_ptr<TVtTransporter> t = c.Make(c.What);
        ASSERT_TRUE(host.Log().empty());
        TVantrelMessage msg;
        msg.SetMsgType(1);
        EXPECT_EQ(Send(*t, msg), c.Escaped);
        EXPECT_EQ(host.Log(), c.Log);
    }
}

TEST(TransporterSendFailure, AMessageFailsWithItsRegistrationAndTheRegistrationGoesAgainFirst) {
    TRecordingHost host;
    // The remote is down for the first registration only, and back at once.
    bool down = true;
    bool first = true;
    TFailing<TVtTcpTransporter> t([&] {
        if (down || std::exchange(first, false)) throw EVtDispatcherException("down");
    });
    down = false;
    t.SetDestinationDetails("TCP");
    t.SetOptions("Host=h");
    TVantrelMessage msg;
    msg.SetMsgType(1);
    msg.SetDispatchID("App");
    EXPECT_FALSE(t.SendMessageChecked(msg));
    // Only the registration went out: the message, sent after it, would
    // count as delivered at a remote that came back in between and has
    // nowhere to put it. It fails with the registration's reason, so that a
    // spool keeps it.
    EXPECT_EQ(t.Delivered, (std::vector<int32_t>{91}));
    EXPECT_TRUE(t.Registered());
    EXPECT_EQ(t.RemoteDispatchID().size(), 38u);
    EXPECT_EQ(msg.DispatchID(), t.RemoteDispatchID());
    const TLogEntry failed{lmError, "TCP SendMessage Exception (down)"};
    EXPECT_EQ(host.Log(), (std::vector<TLogEntry>{failed, failed}));

    // Down: the same again, with the same ID.
    down = true;
    const std::string id = t.RemoteDispatchID();
    TVantrelMessage second;
    second.SetMsgType(2);
    EXPECT_FALSE(t.SendMessageChecked(second));
    EXPECT_EQ(t.Delivered, (std::vector<int32_t>{91, 91}));

    // Back: the same ID is registered before the message; once a message
    // went through, the one after it goes alone.
    down = false;
    TVantrelMessage third;
    third.SetMsgType(3);
    EXPECT_TRUE(t.SendMessageChecked(third));
    TVantrelMessage fourth;
    fourth.SetMsgType(8);
    EXPECT_TRUE(t.SendMessageChecked(fourth));
    EXPECT_EQ(t.Delivered, (std::vector<int32_t>{91, 91, 91, 3, 8}));
    EXPECT_EQ(t.RemoteDispatchID(), id);
    EXPECT_EQ(third.DispatchID(), id);
    EXPECT_EQ(host.Log().size(), 4u);
}

TEST(TransporterSendFailure, ARemoteThatClosesAtTheRegistrationStillGetsTheMessage) {
    // An orderly close before the reply may follow a registration that
    // arrived: the message goes (on a new connection), nothing is logged.
    TRecordingHost host;
    int calls = 0;
    TFailing<TVtTcpTransporter> t([&] {
        if (calls++ == 0) throw EVtClientClosedError("closed");
    });
    t.SetDestinationDetails("TCP");
    t.SetOptions("Host=h");
    TVantrelMessage msg;
    msg.SetMsgType(1);
    EXPECT_TRUE(t.SendMessageChecked(msg));
    EXPECT_EQ(t.Delivered, (std::vector<int32_t>{91, 1}));
    EXPECT_TRUE(host.Log().empty());
}

}  // namespace
}  // namespace vt
