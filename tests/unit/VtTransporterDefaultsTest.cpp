// Option defaults come from the option tables: what a help page shows is what
// a new transporter has.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/VtDispatcherGlobal.h"
#include "support/RecordingHost.h"
#include "transporters/VtRemoteTransporters.h"
#include "transporters/VtTransporterHelp.h"
#include "transporters/VtTransporters.h"

namespace vt {
namespace {

using test::TLogEntry;
using test::TRecordingHost;

TEST(TransporterDefaults, ANewTransporterHasEveryDefaultOfItsTable) {
    TRecordingHost host;
    for (const TVtTransporterClass& c : TransporterClasses()) {
        SCOPED_TRACE(std::string(c.DestinationName));
        const std::unique_ptr<TVtTransporter> t = c.Create();
        // The table holds copies of the classes' records.
        EXPECT_EQ(t->DestinationName(), c.DestinationName);
        EXPECT_EQ(&t->OptionTable(), c.Options);
        t->OptionTable().ForEachVisible([&](const TVtOptionDef& d) {
            ASSERT_NE(d.Get, nullptr) << d.Name << ": no getter";
            EXPECT_EQ(d.Get(*t), d.Default) << d.Name;
        });
    }
    EXPECT_TRUE(host.Log().empty());
}

// A class whose table chains to a base table: every type, and a base option
// that the class declares again.
struct TProbe : TVtTransporter {
    TProbe() { ApplyOptionDefaults(); }
    const TVtTransporterClass& TransporterClass() const override;

    std::vector<std::string> Applied;
    int32_t Level = -1;
    bool Flag = false;

    static void Note(TVtTransporter& t, const std::string& what) { static_cast<TProbe&>(t).Applied.push_back(what); }
};

const TVtOptionDef kProbeBase[] = {
    {"Level", TVtOptionType::Integer, "$10", "",
     [](TVtTransporter& t, const TVtOptionValue& v) { static_cast<TProbe&>(t).Level = v.Int; }},
    {"Label", TVtOptionType::Text, "base", "",
     [](TVtTransporter& t, const TVtOptionValue& v) { TProbe::Note(t, "base Label=" + std::string(v.Text)); }},
};
const TVtOptionTable kProbeBaseTable{kProbeBase, nullptr};
const TVtOptionDef kProbeOwn[] = {
    {"LABEL", TVtOptionType::Text, "own", "",
     [](TVtTransporter& t, const TVtOptionValue& v) { TProbe::Note(t, "own Label=" + std::string(v.Text)); }},
    {"Flag", TVtOptionType::Boolean, "true", "",
     [](TVtTransporter& t, const TVtOptionValue& v) { static_cast<TProbe&>(t).Flag = v.Bool; }},
    // Without a setter (help only): skipped.
    {"Note", TVtOptionType::Text, "n", "", nullptr},
};
const TVtOptionTable kProbeTable{kProbeOwn, &kProbeBaseTable};
const TVtTransporterClass kProbeClass{"Probe", nullptr, &kProbeTable, ""};

const TVtTransporterClass& TProbe::TransporterClass() const { return kProbeClass; }

TEST(TransporterDefaults, DefaultsAreParsedAsOptionValuesAndHiddenOnesAreLeftOut) {
    TRecordingHost host;
    const TProbe t;
    EXPECT_EQ(t.Level, 16);
    EXPECT_TRUE(t.Flag);
    EXPECT_EQ(t.Applied, std::vector<std::string>{"own Label=own"});
    EXPECT_TRUE(host.Log().empty());
}

// TCP with another default port: TCP's own options, Port's default changed.
class TOtherPortTcp : public TVtTcpTransporter {
public:
    TOtherPortTcp() { ApplyOptionDefaults(); }
    // Nothing was registered; destroying must not try to reach anyone.
    ~TOtherPortTcp() override { FRegistered = false; }

    static const TVtTransporterClass& Class() {
        static const std::vector<TVtOptionDef> defs = [] {
            std::vector<TVtOptionDef> d(TVtTcpTransporter::Options().Own.begin(),
                                        TVtTcpTransporter::Options().Own.end());
            for (TVtOptionDef& o : d)
                if (o.Name == "Port") o.Default = "70000";
            return d;
        }();
        static const TVtOptionTable table{defs, TVtTcpTransporter::Options().Base};
        static const TVtTransporterClass cls{"OtherTCP", nullptr, &table, "TCP elsewhere",
                                             TVtTcpTransporter::Class().SendFailure};
        return cls;
    }
    const TVtTransporterClass& TransporterClass() const override { return Class(); }
};

TEST(TransporterDefaults, AnotherDefaultInTheTableChangesWhatTheDestinationDoes) {
    TRecordingHost host;
    TOtherPortTcp t;
    EXPECT_EQ(t.Port(), 70000);
    EXPECT_EQ(TVtTcpTransporter().Port(), 3434);
    // The port is checked when the message goes out: no connection is tried.
    t.SetDestinationDetails("OtherTCP");
    t.SetOptions("Host=h;Registered=True");
    TVantrelMessage msg;
    t.SendMessage(msg);
    EXPECT_EQ(host.Log(),
              (std::vector<TLogEntry>{{lmError, "TCP SendMessage Exception (Invalid port 70000 (1..65535))"}}));
    // The help page shows the same default.
    const std::string page = DestinationsHelpPage({&TOtherPortTcp::Class(), 1});
    EXPECT_NE(page.find("<code>Port</code></td><td>integer</td><td><code>70000</code>"), std::string::npos);
}

}  // namespace
}  // namespace vt
