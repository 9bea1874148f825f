/*
 * Tests ShowHelpTopic and LookUpHelpTopic. Both map a topic and an installation folder to a page
 * at share/doc/vantrel/<topic>.html under that folder. TRecordingActions replaces the system
 * calls: its FileExists, Open and ShowError callbacks record each path asked about, each file
 * opened and each error text, so a test can check which steps ran. The last test passes a real
 * regular-file check against a page written into a temporary install folder.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "config/VtHelp.h"
#include "support/TempFolders.h"

namespace vt {
namespace {

// Records what ShowHelpTopic asks of the system.
struct TRecordingActions {
    // Paths that FileExists reports as present. Every other path reads as absent.
    std::set<std::string> Files;
    std::vector<std::string> Opened;
    std::vector<std::string> Errors;
    std::vector<std::string> Asked;
    // When false, Open fails and sets an error that names xdg-open, so a test can check that the
    // opener's message reaches the user.
    bool OpenWorks = true;

    // The lambdas capture this, so the recorder must outlive the returned actions. Each test keeps
    // it alive across the whole ShowHelpTopic call.
    TVtHelpActions Actions() {
        TVtHelpActions a;
        a.FileExists = [this](const std::string& f) {
            Asked.push_back(f);
            return Files.count(f) > 0;
        };
        a.Open = [this](const std::string& f, std::string& error) {
            if (!OpenWorks) {
                error = "Program not found: xdg-open";
                return false;
            }
            Opened.push_back(f);
            return true;
        };
        a.ShowError = [this](const std::string& t) { Errors.push_back(t); };
        return a;
    }
};

TEST(VtHelp, WithoutInstallationFolderNothingHappens) {
    TRecordingActions r;
    EXPECT_FALSE(ShowHelpTopic("Settings", "", r.Actions()));
    // An empty install folder stops before any file check, and it shows no error either.
    EXPECT_TRUE(r.Asked.empty());
    EXPECT_TRUE(r.Opened.empty());
    EXPECT_TRUE(r.Errors.empty());
}

TEST(VtHelp, PresentPageGoesToTheOpenerWithTheTopicLowerCased) {
    struct TCase {
        const char* Install;
        const char* Topic;
        const char* File;
    };
    const TCase cases[] = {
        {"/usr/", "Settings", "/usr/share/doc/vantrel/settings.html"},
        {"/opt/vantrel", "DESTINATIONS", "/opt/vantrel/share/doc/vantrel/destinations.html"},
        // Only A to Z change: other letters stay as they are.
        {"/usr/", "Über", "/usr/share/doc/vantrel/Über.html"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Topic);
        TRecordingActions r;
        // Only the expected lower-cased path is registered. A wrong case or a wrong join would
        // read as absent and fail the Opened check.
        r.Files.insert(c.File);
        EXPECT_TRUE(ShowHelpTopic(c.Topic, c.Install, r.Actions()));
        EXPECT_EQ(r.Opened, std::vector<std::string>{c.File});
        EXPECT_TRUE(r.Errors.empty());
    }
}

TEST(VtHelp, MissingPageIsReportedWithItsFileName) {
    TRecordingActions r;
    // Nothing is registered, so the lookup fails and the error carries the full path it looked
    // for.
    EXPECT_FALSE(ShowHelpTopic("Settings", "/usr/", r.Actions()));
    EXPECT_TRUE(r.Opened.empty());
    EXPECT_EQ(r.Errors,
              std::vector<std::string>{"Vantrel Help File (/usr/share/doc/vantrel/settings.html) could not be found."});
}

TEST(VtHelp, TopicThatLeavesTheHelpFolderIsMissingEvenWhenTheFileExists) {
    // Three of these topics name registered files, yet every one is refused and reported once. The
    // refusal therefore does not depend on FileExists.
    for (const char* topic : {"../../../etc/passwd", "sub/page", "", ".."}) {
        SCOPED_TRACE(topic);
        TRecordingActions r;
        r.Files.insert("/usr/share/doc/vantrel/../../../etc/passwd.html");
        r.Files.insert("/usr/share/doc/vantrel/sub/page.html");
        r.Files.insert("/usr/share/doc/vantrel/.html");
        EXPECT_FALSE(ShowHelpTopic(topic, "/usr/", r.Actions()));
        EXPECT_TRUE(r.Opened.empty());
        EXPECT_EQ(r.Errors.size(), 1u);
    }
}

TEST(VtHelp, OpenerThatCannotStartIsReported) {
    TRecordingActions r;
    r.OpenWorks = false;
    r.Files.insert("/usr/share/doc/vantrel/tools.html");
    EXPECT_FALSE(ShowHelpTopic("tools", "/usr/", r.Actions()));
    ASSERT_EQ(r.Errors.size(), 1u);
    // The opener's own message is passed on inside the error that is shown.
    EXPECT_NE(r.Errors[0].find("xdg-open"), std::string::npos);
}

TEST(VtHelp, LookupChecksTheRealFileSystem) {
    test::TTempFolders folders;
    // The trailing slash matches the form the other tests pass, so the expected path below is
    // plain concatenation.
    const std::string install = folders.Install().string() + "/";
    test::TTempFolders::WriteFile(folders.Install() / "share/doc/vantrel/index.html", "<html></html>");
    const auto exists = [](const std::string& f) { return std::filesystem::is_regular_file(f); };
    const TVtHelpLookup found = LookUpHelpTopic(install, "Index", exists);
    EXPECT_EQ(found.Kind, TVtHelpLookup::Found);
    EXPECT_EQ(found.File, install + "share/doc/vantrel/index.html");
    EXPECT_EQ(LookUpHelpTopic(install, "formats", exists).Kind, TVtHelpLookup::Missing);
    // An empty install folder gives NoInstallation, which differs from Missing.
    EXPECT_EQ(LookUpHelpTopic("", "index", exists).Kind, TVtHelpLookup::NoInstallation);
}

}  // namespace
}  // namespace vt
