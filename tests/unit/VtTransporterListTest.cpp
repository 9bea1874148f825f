/*
 * Exercises how a destination string is split and turned into a TVtTransporterList:
 * ExtractNextDestination takes one name and its bracketed option text off the front, the class
 * table maps names to classes, and the list builds, configures, reports and owns one transporter
 * per valid destination. Recording test transporters write each setting, send, flush, close and
 * destruction into a journal that the fixture clears on construction, and the recording host
 * collects the logged errors. The alias tests write a settings file into temporary folders and
 * check that ResolveAlias swaps a leading Alias[Name=...] for that section's DestinationDetails
 * before the list parses it.
 */
#include <gtest/gtest.h>

#include "config/VtDispatcherSettings.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/VtErrors.h"
#include "core/VantrelMessage.h"
#include "core/VtDispatcherGlobal.h"
#include "core/VtLogTexts.h"
#include "support/RecordingHost.h"
#include "support/RecordingTransporters.h"
#include "support/TempFolders.h"
#include "transporters/VtTransporterList.h"
#include "transporters/VtTransporters.h"

namespace vt {
namespace {

using test::TRecordingHost;
using test::TRecordingTransporter;
using test::TTargetTransporter;
using test::TTempFolders;
using test::TestTransporterClasses;
using test::TransporterJournal;

using Strings = std::vector<std::string>;

// Builds the exact line logged for an unknown destination name, so expected logs can be compared
// as text.
std::string UnknownDest(const std::string& name) { return VtFormat(texts::UnknownDestination, name); }

// ---- ExtractNextDestination

struct TExtractCase {
    // Input given to ExtractNextDestination; the next three fields are the expected name, the text
    // between the outer brackets, and what remains in the view after the call.
    const char* Text;
    const char* Name;
    const char* Options;
    const char* Rest;
};

TEST(ExtractNextDestination, SplitsNameOptionsAndRest) {
    // Only the name is trimmed: "  Viewer  , File" gives the name "Viewer" but leaves " File" with
    // its blank as the rest.
    const TExtractCase cases[] = {
        {"Viewer", "Viewer", "", ""},
        {"Viewer,File", "Viewer", "", "File"},
        {"Viewer,", "Viewer", "", ""},
        {"  Viewer  , File", "Viewer", "", " File"},
        {"File[Path=c:\\a.vtl;MaxSize=1024]", "File", "Path=c:\\a.vtl;MaxSize=1024", ""},
        // Everything outside the brackets is name; only a "]" at the very end
        // is dropped, and that before trimming.
        {"File[Path=c:\\a.vtl]x", "File]x", "Path=c:\\a.vtl", ""},
        {"File[Path=c:\\a.vtl] ,Viewer", "File]", "Path=c:\\a.vtl", "Viewer"},
        {"File [Path=c:\\a.vtl]", "File", "Path=c:\\a.vtl", ""},
        {" File[Path=c:\\a.vtl],Viewer", "File", "Path=c:\\a.vtl", "Viewer"},
        {"File[Path=x]]", "File]", "Path=x", ""},
        {"File[]", "File", "", ""},
        // Blanks inside the options are kept.
        {"File[ Path = c:\\my logs\\a.vtl ]", "File", " Path = c:\\my logs\\a.vtl ", ""},
        // Brackets nest: "," and ";" inside them do not separate.
        {"TCP[Host=x;RemoteDestinationDetails=File[Path=c:\\r.vtl],Viewer],UDP[Host=y]", "TCP",
         "Host=x;RemoteDestinationDetails=File[Path=c:\\r.vtl],Viewer", "UDP[Host=y]"},
        {"TCP[A=[[b,c]],d],e", "TCP", "A=[[b,c]],d", "e"},
        // An unclosed "[" takes the rest of the string.
        {"File[Path=x,Viewer", "File", "Path=x,Viewer", ""},
        // A stray "]" lowers the depth below 0; a "," there still separates.
        {"File]],Viewer", "File]", "", "Viewer"},
        // Below depth 0 a "[" only brings the depth back: no options then.
        {"a]b[c],d", "a]b[c", "", "d"},
        // Empty destinations.
        {"", "", "", ""},
        {",", "", "", ""},
        {",Viewer", "", "", "Viewer"},
        {"  ", "", "", ""},
        {" \t,Viewer", "", "", "Viewer"},
        // Text that is not ASCII passes through unchanged.
        {"File[Path=/tmp/\xC3\xBC.vtl]", "File", "Path=/tmp/\xC3\xBC.vtl", ""},
    };
    // Each case starts from a fresh view over its literal; the call advances the view past the
    // separating ",", and what is left is compared with Rest.
    for (const TExtractCase& c : cases) {
        SCOPED_TRACE(c.Text);
        std::string_view rest = c.Text;
        const TVtDestination d = ExtractNextDestination(rest);
        EXPECT_EQ(d.Name, c.Name);
        EXPECT_EQ(d.Options, c.Options);
        EXPECT_EQ(rest, c.Rest);
    }
}

TEST(ExtractNextDestination, WalksAWholeStringInOrder) {
    std::string_view rest = "Viewer, File[Path=$(Logs)\\app.vtl;MaxSize=1024;MaxParts=5], TCP[Host=build01]";
    Strings got;
    // The loop ends only because each call shortens a non-empty view; the blanks after each ","
    // are trimmed off the names, so the three come out bare.
    while (!rest.empty()) {
        const TVtDestination d = ExtractNextDestination(rest);
        got.push_back(d.Name + "|" + d.Options);
    }
    EXPECT_EQ(got, (Strings{"Viewer|", "File|Path=$(Logs)\\app.vtl;MaxSize=1024;MaxParts=5", "TCP|Host=build01"}));
}

// ---- The class table

TEST(TransporterClassTable, LooksNamesUpExactly) {
    // TestTransporterClasses supplies the recording classes "Plain" and "Target" used throughout;
    // lookup matches letter case exactly and trims nothing.
    const auto classes = TestTransporterClasses();
    ASSERT_NE(TransporterClassFromDestinationName("Plain", classes), nullptr);
    EXPECT_EQ(TransporterClassFromDestinationName("Target", classes)->DestinationName, "Target");
    EXPECT_EQ(TransporterClassFromDestinationName("plain", classes), nullptr);
    EXPECT_EQ(TransporterClassFromDestinationName("PLAIN", classes), nullptr);
    EXPECT_EQ(TransporterClassFromDestinationName("Plain ", classes), nullptr);
    EXPECT_EQ(TransporterClassFromDestinationName("", classes), nullptr);
}

TEST(TransporterClassTable, TheListItselfCannotBeNamed) {
    // The list's own destination name is not in the default class table, so no destination string
    // can name a list; each registered class is found by its own name and creates a transporter
    // that reports that name and option table.
    EXPECT_EQ(TransporterClassFromDestinationName(TVtTransporterList::ClassDestinationName), nullptr);
    for (const TVtTransporterClass& c : TransporterClasses()) {
        SCOPED_TRACE(c.DestinationName);
        EXPECT_EQ(TransporterClassFromDestinationName(c.DestinationName), &c);
        const std::unique_ptr<TVtTransporter> t = c.Create();
        EXPECT_EQ(t->DestinationName(), c.DestinationName);
        EXPECT_EQ(&t->OptionTable(), c.Options);
    }
}

// ---- Building a list from a destination string

class TransporterList : public ::testing::Test {
protected:
    // The journal is not owned by any single transporter, so each test clears it first to see only
    // its own entries.
    TransporterList() { TransporterJournal().clear(); }

    std::unique_ptr<TVtTransporterList> Build(const std::string& text) {
        // Each build uses a new list over the test classes; the list keeps the whole text as its
        // own destination details.
        auto list = std::make_unique<TVtTransporterList>(TestTransporterClasses());
        list->SetDestinationDetails(text);
        return list;
    }
    // Each transporter's description: DestinationDetails, then [Options].
    static Strings Describe(const TVtTransporterList& list) {
        Strings out;
        for (int i = 0; i < list.Count(); ++i) {
            const TVtTransporter& t = list.Transporter(i);
            // A Target configured with "Target=t" is described as "Target[Target=t]"; one without
            // options just by its details, e.g. "Plain".
            out.push_back(t.GetDestinationDetails() + (t.GetOptions().empty() ? "" : "[" + t.GetOptions() + "]"));
        }
        return out;
    }
    // Every logged line must be an error; the texts come back in log order for comparison.
    Strings Errors() const {
        Strings out;
        for (const test::TLogEntry& e : FHost.Log()) {
            EXPECT_EQ(e.Type, lmError) << e.Text;
            out.push_back(e.Text);
        }
        return out;
    }
    // Journal entries of the form "<name>: destroy" lose their 9-character ": destroy" suffix,
    // leaving e.g. "Plain(c)" for a Plain labelled c.
    static Strings Destroyed() {
        Strings out;
        for (const std::string& e : TransporterJournal())
            if (e.ends_with(": destroy")) out.push_back(e.substr(0, e.size() - 9));
        return out;
    }

    // Receives what the list logs while it is the global host.
    TRecordingHost FHost;
};

struct TListCase {
    const char* Text;
    Strings Kept;       // descriptions of the transporters in the list
    // Expected InvalidDestinationDetails(); in these cases it is true exactly when no transporter
    // was kept.
    bool Invalid;
    Strings Errors;     // logged lines, in order
};

TEST_F(TransporterList, KeepsTheValidDestinationsAndReportsTheOthers) {
    const std::string noActive = texts::NoActiveDestinations;
    const std::string targetMissing = VtFormat(test::kTargetMissing, "Target");
    // Traced: in "Plain[Label=x] ,Target[Target=t]" the blank after "]" turns the name into
    // "Plain]", which is unknown, so only Target is kept and the list stays valid; in
    // "Plain[Label=x;]" the trailing ";" leaves an empty item, reported as the unknown option "".
    const TListCase cases[] = {
        {"Plain", {"Plain"}, false, {}},
        {"Plain,Target[Target=t]", {"Plain", "Target[Target=t]"}, false, {}},
        {" Plain , Target [Target=t]", {"Plain", "Target[Target=t]"}, false, {}},
        // A blank after the "]" keeps the "]" in the name.
        {"Target [Target=t] ", {}, true, {UnknownDest("Target ]")}},
        {"Plain,Plain", {"Plain", "Plain"}, false, {}},
        // Nothing to build: an empty string, only separators or blanks.
        {"", {}, true, {noActive}},
        {",", {}, true, {noActive}},
        {"  ", {}, true, {noActive}},
        {" , ,, ", {}, true, {noActive}},
        // An empty destination is skipped without a word.
        {",Plain", {"Plain"}, false, {}},
        {"Plain,,Plain,", {"Plain", "Plain"}, false, {}},
        // Unknown names, letter case included; no "No Active" line then.
        {"Bogus", {}, true, {UnknownDest("Bogus")}},
        {"plain", {}, true, {UnknownDest("plain")}},
        {"TransporterList", {}, true, {UnknownDest("TransporterList")}},
        {"Plain,Bogus", {"Plain"}, false, {UnknownDest("Bogus")}},
        {"Bogus,Other[x=1]", {}, true, {UnknownDest("Bogus"), UnknownDest("Other")}},
        {"Plain[Label=x] ,Target[Target=t]", {"Target[Target=t]"}, false, {UnknownDest("Plain]")}},
        {"Plain[Label=x]y", {}, true, {UnknownDest("Plain]y")}},
        // Invalid options make an invalid transporter, which is left out.
        {"Target", {}, true, {targetMissing}},
        {"Target[Label=x],Plain", {"Plain"}, false, {targetMissing}},
        {"Plain[Colour=red],Target[Target=t]",
         {"Target[Target=t]"},
         false,
         {VtFormat(texts::UnknownOption, "Colour=red", "Plain")}},
        {"Plain[Label=x;]", {}, true, {VtFormat(texts::UnknownOption, "", "Plain")}},
        {"Plain[Packed=yes;Label=x]", {}, true, {VtFormat(texts::UnknownOption, "Packed=yes", "Plain")}},
        // A "," inside brackets belongs to the option value.
        {"Target[Target=x;Label=File[Path=c:\\r.vtl],Plain]",
         {"Target[Target=x;Label=File[Path=c:\\r.vtl],Plain]"},
         false,
         {}},
        {"Plain, Target[Target=a;Retries=5;Packed=True], Bogus[x]",
         {"Plain", "Target[Target=a;Retries=5;Packed=True]"},
         false,
         {UnknownDest("Bogus")}},
    };
    // Clearing the log per case keeps errors of earlier cases out of the comparison.
    for (const TListCase& c : cases) {
        SCOPED_TRACE(c.Text);
        FHost.ClearLog();
        const auto list = Build(c.Text);
        EXPECT_EQ(Describe(*list), c.Kept);
        EXPECT_EQ(list->InvalidDestinationDetails(), c.Invalid);
        EXPECT_EQ(Errors(), c.Errors);
        // The list's own description is the whole string; it has no options.
        EXPECT_EQ(list->GetDestinationDetails(), c.Text);
        EXPECT_EQ(list->GetOptions(), "");
    }
}

TEST_F(TransporterList, OptionsReachTheTransporterInItemOrder) {
    // Items are applied one by one in the order written; once Label is set the transporter names
    // itself "Target(L)" in the journal lines after it.
    const auto list = Build("Target[Retries=3;Target=out;Append=True;Label=L;Level=-2]");
    ASSERT_EQ(list->Count(), 1);
    // A dynamic_cast to a reference throws std::bad_cast if the kept transporter is not a
    // TTargetTransporter, which fails the test.
    const auto& t = dynamic_cast<const TTargetTransporter&>(list->Transporter(0));
    EXPECT_EQ(t.FRetries, 3);
    EXPECT_EQ(t.FTarget, "out");
    EXPECT_TRUE(t.FAppend);
    EXPECT_EQ(t.FLevel, -2);
    // SetDestinationDetails with the name comes first, then the options.
    EXPECT_EQ(TransporterJournal(), (Strings{"Target: Retries=3", "Target: Target=out", "Target: Append=1",
                                             "Target(L): Label=L", "Target(L): Level=-2"}));
}

TEST_F(TransporterList, InvalidTransportersAreDestroyedAtOnce) {
    // Target without its Target option and the Plain with the unknown Colour option are destroyed
    // during the build itself, so the journal already shows them when Build returns, and the two
    // other Plains remain.
    const auto list = Build("Plain[Label=a],Target[Label=b],Plain[Label=c;Colour=red],Plain[Label=d]");
    EXPECT_EQ(Destroyed(), (Strings{"Target", "Plain(c)"}));
    EXPECT_EQ(list->Count(), 2);
}

TEST_F(TransporterList, ConfiguringAgainReplacesTheEarlierTransporters) {
    const auto list = Build("Plain[Label=a],Plain[Label=b]");
    // Configuring again destroys every earlier transporter; a string with no valid destination
    // then leaves the list empty and invalid but still recorded as its details.
    list->SetDestinationDetails("Plain[Label=c]");
    EXPECT_EQ(Destroyed(), (Strings{"Plain(a)", "Plain(b)"}));
    EXPECT_EQ(Describe(*list), Strings{"Plain[Label=c]"});
    EXPECT_FALSE(list->InvalidDestinationDetails());
    list->SetDestinationDetails("Bogus");
    EXPECT_TRUE(list->InvalidDestinationDetails());
    EXPECT_EQ(list->Count(), 0);
    EXPECT_EQ(list->GetDestinationDetails(), "Bogus");
}

TEST_F(TransporterList, DestroyingTheListDestroysItsTransportersInOrder) {
    auto list = Build("Plain[Label=1],Target[Target=t;Label=2],Plain[Label=3]");
    // Clearing after the build means only the destructions caused by reset are seen, in list
    // order.
    TransporterJournal().clear();
    list.reset();
    EXPECT_EQ(Destroyed(), (Strings{"Plain(1)", "Target(2)", "Plain(3)"}));
}

TEST_F(TransporterList, SendsTheSameMessageToEachInOrder) {
    // StampID makes Target write its own dispatch ID into the message; the same message object
    // goes to each transporter, so the third one and the caller see "remote".
    const auto list = Build("Plain[Label=1],Target[Target=t;Label=2;StampID=remote],Plain[Label=3]");
    TransporterJournal().clear();
    TVantrelMessage msg;
    msg.SetDispatchID("App");
    msg.SetMsgText("hello");
    list->SendMessage(msg);
    // A transporter that writes its own dispatch ID changes it for the
    // transporters after it.
    EXPECT_EQ(TransporterJournal(),
              (Strings{"Plain(1): send hello as App", "Target(2): send hello as remote", "Plain(3): send hello as remote"}));
    EXPECT_EQ(msg.DispatchID(), "remote");
}

TEST_F(TransporterList, AnErrorThatEscapesASendEndsTheLoop) {
    // Fail=True makes the recording Plain throw from its send.
    const auto list = Build("Plain[Label=1],Plain[Label=2;Fail=True],Plain[Label=3]");
    TransporterJournal().clear();
    TVantrelMessage msg;
    msg.SetMsgText("m");
    try {
        list->SendMessage(msg);
        FAIL() << "no error";
    } catch (const EVtDispatcherException& e) {
        EXPECT_STREQ(e.what(), "send failed in Plain(2)");
    }
    // The exception from the second send leaves SendMessage at once, so the third transporter
    // never sends; the ID after "as" is empty because none was set.
    EXPECT_EQ(TransporterJournal(), (Strings{"Plain(1): send m as ", "Plain(2): send m as "}));
}

TEST_F(TransporterList, FlushAndCloseReachEveryTransporterDespiteAnError) {
    // Both failing transporters throw, yet QueueEmptied still reaches all three and then throws
    // the first error it met.
    const auto list = Build("Plain[Label=1;Fail=True],Plain[Label=2;Fail=True],Plain[Label=3]");
    TransporterJournal().clear();
    try {
        list->QueueEmptied();
        ADD_FAILURE() << "no error";
    } catch (const EVtDispatcherException& e) {
        EXPECT_STREQ(e.what(), "flush failed in Plain(1)");  // the first one
    }
    // CloseFiles likewise closes all three before throwing.
    EXPECT_THROW(list->CloseFiles(), EVtDispatcherException);
    EXPECT_EQ(TransporterJournal(), (Strings{"Plain(1): emptied", "Plain(2): emptied", "Plain(3): emptied",
                                             "Plain(1): close", "Plain(2): close", "Plain(3): close"}));
}

TEST_F(TransporterList, ReportsAreDroppedWithoutAHost) {
    // With no global host the list's reports go nowhere; the host is put back before checking that
    // its log stayed empty, while the list is still marked invalid.
    SetVtHost(nullptr);
    const auto list = Build("Bogus,");
    SetVtHost(&FHost);
    EXPECT_TRUE(list->InvalidDestinationDetails());
    EXPECT_TRUE(FHost.Log().empty());
}

// ---- Handling the entries

std::unique_ptr<TRecordingTransporter> Labelled(const std::string& label) {
    // Makes a transporter outside any list, configured as Plain, with its label set directly so
    // its journal entries can be told apart.
    auto t = std::make_unique<TRecordingTransporter>();
    t->SetDestinationDetails("Plain");
    t->FLabel = label;
    return t;
}

TEST_F(TransporterList, EntriesCanBeAddedRemovedAndTakenWithoutBeingDestroyed) {
    // A list never given a destination string is empty, named "TransporterList", has empty details
    // and is not invalid.
    TVtTransporterList list(TestTransporterClasses());
    EXPECT_EQ(list.Count(), 0);
    EXPECT_EQ(list.DestinationName(), "TransporterList");
    EXPECT_EQ(list.GetDestinationDetails(), "");
    EXPECT_FALSE(list.InvalidDestinationDetails());

    auto a = Labelled("a");
    auto b = Labelled("b");
    auto c = Labelled("c");
    TVtTransporter* pa = a.get();
    TVtTransporter* pb = b.get();
    TVtTransporter* pc = c.get();
    EXPECT_EQ(list.Add(std::move(a)), 0);
    EXPECT_EQ(list.Add(std::move(b)), 1);
    EXPECT_EQ(list.Add(std::move(c)), 2);
    EXPECT_EQ(&list.Transporter(1), pb);

    // Remove hands back ownership and closes the gap, so c moves from index 2 to 1; a pointer not
    // in the list yields null.
    std::unique_ptr<TVtTransporter> removed = list.Remove(pb);
    EXPECT_EQ(removed.get(), pb);
    EXPECT_EQ(list.Count(), 2);
    EXPECT_EQ(&list.Transporter(0), pa);
    EXPECT_EQ(&list.Transporter(1), pc);
    EXPECT_EQ(list.Remove(pb), nullptr);  // no longer there
    EXPECT_EQ(list.Count(), 2);

    std::unique_ptr<TVtTransporter> taken = list.TakeTransporter(1);
    EXPECT_EQ(taken.get(), pc);
    EXPECT_EQ(list.Count(), 1);
    // Nothing is destroyed: the removed and taken transporters are now owned by this test.
    EXPECT_TRUE(Destroyed().empty());

    list.Add(std::move(removed));
    // Clear returns every remaining entry in list order instead of destroying it; b was added
    // again after a, so it comes second.
    std::vector<std::unique_ptr<TVtTransporter>> cleared = list.Clear();
    EXPECT_EQ(list.Count(), 0);
    ASSERT_EQ(cleared.size(), 2u);
    EXPECT_EQ(cleared[0].get(), pa);
    EXPECT_EQ(cleared[1].get(), pb);
    EXPECT_TRUE(Destroyed().empty());
}

TEST_F(TransporterList, IndexOutsideTheListRaisesTheRetrievalError) {
    const auto list = Build("Plain,Plain");
    // Below 0, equal to Count, far beyond it and the lowest 32-bit int all raise the same error;
    // writing -2147483647 - 1 avoids a literal that does not fit in int.
    for (const int idx : {-1, 2, 100, -2147483647 - 1}) {
        SCOPED_TRACE(idx);
        try {
            (void)list->Transporter(idx);
            ADD_FAILURE() << "no error";
        } catch (const EVtDispatcherException& e) {
            EXPECT_STREQ(e.what(), "Error retrieving TVtTransporter");
        }
        EXPECT_THROW(list->TakeTransporter(idx), EVtDispatcherException);
    }
    // The failed takes leave both entries in the list and destroy nothing.
    EXPECT_EQ(list->Count(), 2);
    EXPECT_TRUE(Destroyed().empty());
}

TEST_F(TransporterList, ASingleTransporterCanBeTakenOutOfTheList) {
    // What the registry does when a string names one valid destination.
    auto list = Build("Plain[Label=only],Bogus");
    ASSERT_EQ(list->Count(), 1);
    // Once taken, the transporter no longer belongs to the list, so resetting the list destroys
    // nothing and the transporter keeps its details and options.
    std::unique_ptr<TVtTransporter> single = list->TakeTransporter(0);
    list.reset();
    EXPECT_TRUE(Destroyed().empty());
    EXPECT_EQ(single->GetDestinationDetails(), "Plain");
    EXPECT_EQ(single->GetOptions(), "Label=only");
}

TEST_F(TransporterList, KeepsItsDispatchID) {
    TVtTransporterList list(TestTransporterClasses());
    EXPECT_EQ(list.DispatchID(), "");
    // The dispatch ID set before configuring survives SetDestinationDetails.
    list.SetDispatchID("MyApp");
    list.SetDestinationDetails("Plain");
    EXPECT_EQ(list.DispatchID(), "MyApp");
}

// ---- Aliases

class DestinationAlias : public TransporterList {
protected:
    // Writes the settings file at the path ResolveAlias reads by default, inside the temporary
    // common data folder.
    void WriteSettings(const std::string& text) const {
        TTempFolders::WriteFile(FTmp.CommonData() / "VtDispatcher.ini", text);
    }

    TTempFolders FTmp;
};

// The text starts with a UTF-8 byte order mark and uses CRLF line ends; its sections cover a plain
// alias, a key in lower case with blanks around the value, an alias that names another alias, an
// empty value, a section without the key, and a section name that is not ASCII.
const std::string kSettings =
    "\xEF\xBB\xBF[Settings]\r\nUIMode=0\r\n\r\n"
    "[Team]\r\nDestinationDetails=Target[Target=team.vtl],Plain\r\n\r\n"
    "[Solo]\r\ndestinationdetails = Plain[Label=solo;Level=2] \r\n\r\n"
    "[Nested]\r\nDestinationDetails=Alias[Name=Team]\r\n\r\n"
    "[Blank]\r\nDestinationDetails=\r\n\r\n"
    "[NoKey]\r\nOther=Plain\r\n\r\n"
    "[\xC3\x89quipe]\r\nDestinationDetails=Plain[Label=\xC3\xA9]\r\n";

TEST_F(DestinationAlias, ResolvesTheFirstDestinationOnly) {
    WriteSettings(kSettings);
    const std::pair<const char*, const char*> cases[] = {
        {"Alias[Name=Team]", "Target[Target=team.vtl],Plain"},
        // Destinations after the alias are dropped.
        {"Alias[Name=Team],Plain,Bogus", "Target[Target=team.vtl],Plain"},
        {"  Alias [Name=Team]", "Target[Target=team.vtl],Plain"},
        // Section, key and "NAME=" ignore letter case; the ini value is trimmed.
        {"Alias[name=SOLO]", "Plain[Label=solo;Level=2]"},
        {"Alias[NAME=team]", "Target[Target=team.vtl],Plain"},
        {"Alias[Name=\xC3\xA9QUIPE]", "Plain[Label=\xC3\xA9]"},
        // The value is not looked at for another alias.
        {"Alias[Name=Nested]", "Alias[Name=Team]"},
        {"Alias[Name=Blank]", ""},
        // A missing section or key stands for "Unknown Alias".
        {"Alias[Name=Nowhere]", "Unknown Alias"},
        {"Alias[Name=NoKey]", "Unknown Alias"},
        {"Alias[Name=]", "Unknown Alias"},
        // Everything after "NAME=" is the name.
        {"Alias[Name=Team;x=y]", "Unknown Alias"},
        {"Alias[Name= Team]", "Unknown Alias"},
        // Not an alias: the text comes back as it was.
        {"Alias[Team]", "Alias[Team]"},
        {"Alias[Nam=Team]", "Alias[Nam=Team]"},
        {"Alias", "Alias"},
        {"alias[Name=Team]", "alias[Name=Team]"},
        {"Plain,Alias[Name=Team]", "Plain,Alias[Name=Team]"},
        {"Aliases[Name=Team]", "Aliases[Name=Team]"},
        {"", ""},
    };
    // Each call reads the file; the result is the section's trimmed value, "Unknown Alias", or the
    // text unchanged.
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(ResolveAlias(text), expected);
    }
}

TEST_F(DestinationAlias, ListUsesTheResolvedString) {
    WriteSettings(kSettings);
    // "Unknown Alias" is then parsed as a destination name; "Alias[Name=Nested]" is resolved only
    // once, leaving the class name "Alias", and the empty value of Blank gives nothing to build.
    const TListCase cases[] = {
        {"Alias[Name=Team]", {"Target[Target=team.vtl]", "Plain"}, false, {}},
        {"Alias[Name=Team],Bogus,Plain", {"Target[Target=team.vtl]", "Plain"}, false, {}},
        {"Alias[Name=Nowhere]", {}, true, {UnknownDest("Unknown Alias")}},
        {"Alias[Name=NoKey],Plain", {}, true, {UnknownDest("Unknown Alias")}},
        {"Alias[Team]", {}, true, {UnknownDest("Alias")}},
        {"Alias[Team],Plain", {"Plain"}, false, {UnknownDest("Alias")}},
        {"Alias[Name=Nested]", {}, true, {UnknownDest("Alias")}},
        {"Alias[Name=Blank]", {}, true, {texts::NoActiveDestinations}},
    };
    for (const TListCase& c : cases) {
        SCOPED_TRACE(c.Text);
        FHost.ClearLog();
        const auto list = Build(c.Text);
        EXPECT_EQ(Describe(*list), c.Kept);
        EXPECT_EQ(list->InvalidDestinationDetails(), c.Invalid);
        EXPECT_EQ(Errors(), c.Errors);
        // The list records the resolved string, not the one it was given.
        EXPECT_EQ(list->GetDestinationDetails(), ResolveAlias(c.Text));
    }
}

TEST_F(DestinationAlias, WithoutTheSettingsFileTheAliasIsAnUnknownDestination) {
    // No settings were written here, so the alias text stays as it is and "Alias" fails as an
    // unknown name while Plain is still kept.
    ASSERT_FALSE(std::filesystem::exists(FTmp.CommonData() / "VtDispatcher.ini"));
    EXPECT_EQ(ResolveAlias("Alias[Name=Team]"), "Alias[Name=Team]");
    const auto list = Build("Alias[Name=Team],Plain");
    EXPECT_EQ(Describe(*list), Strings{"Plain"});
    EXPECT_EQ(Errors(), Strings{UnknownDest("Alias")});
    EXPECT_EQ(list->GetDestinationDetails(), "Alias[Name=Team],Plain");
}

TEST_F(DestinationAlias, TheFileIsReadAfreshEachTime) {
    WriteSettings("[Team]\r\nDestinationDetails=Plain\r\n");
    EXPECT_EQ(ResolveAlias("Alias[Name=Team]"), "Plain");
    WriteSettings("[Team]\r\nDestinationDetails=Target[Target=x]\r\n");
    EXPECT_EQ(ResolveAlias("Alias[Name=Team]"), "Target[Target=x]");
    // Changes and removal of the file show up in the next call, so no earlier result is kept.
    std::filesystem::remove(FTmp.CommonData() / "VtDispatcher.ini");
    EXPECT_EQ(ResolveAlias("Alias[Name=Team]"), "Alias[Name=Team]");
}

TEST_F(DestinationAlias, AFolderInPlaceOfTheFileCountsAsNoFile) {
    // A folder at the file's path resolves nothing, exactly as when no file exists.
    std::filesystem::create_directories(FTmp.CommonData() / "VtDispatcher.ini");
    EXPECT_EQ(ResolveAlias("Alias[Name=Team]"), "Alias[Name=Team]");
}

TEST_F(DestinationAlias, HostStartedWithAnotherSettingsFileResolvesFromThatFile) {
    WriteSettings("[Team]\r\nDestinationDetails=Plain\r\n");
    const auto other = FTmp.Root() / "elsewhere" / "custom.ini";
    TTempFolders::WriteFile(other, "[Team]\r\nDestinationDetails=Target[Target=custom]\r\n");
    // While the host holds settings for another file, ResolveAlias reads that file; clearing them
    // falls back to the default file.
    TVtDispatcherSettings settings(other.string());
    FHost.SetSettings(&settings);
    EXPECT_EQ(ResolveAlias("Alias[Name=Team]"), "Target[Target=custom]");
    FHost.SetSettings(nullptr);
    EXPECT_EQ(ResolveAlias("Alias[Name=Team]"), "Plain");
}

}  // namespace
}  // namespace vt
