/*
 * Checks how dispatcher settings confine log paths to the folders named by folder variables.
 * IsPathAllowedBySettings answers yes or no. LogFilePlaceBySettings splits an allowed name into a
 * resolved folder root and a normalized rest below it. The fixture builds real folders and
 * symbolic links, so the checks cover resolution through links and not just text comparison.
 * Slashes and backslashes both count as separators, and relative names resolve from the working
 * folder.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "config/VtDispatcherSettings.h"
#include "config/VtPathRules.h"
#include "support/TempFolders.h"

namespace vt {
namespace {

namespace fs = std::filesystem;

class PathRules : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(Root() / "logs" / "sub");
        fs::create_directories(Root() / "other");
        // "escape" is a folder link from inside logs to its sibling "other", so text inside logs
        // can lead outside through it.
        fs::create_directory_symlink(Root() / "other", Root() / "logs" / "escape");
        fs::create_directory_symlink(Root() / "logs", Root() / "link-to-logs");
        // The link's target x.vtl is never created, so this link dangles.
        fs::create_symlink(Root() / "other" / "x.vtl", Root() / "logs" / "file-link.vtl");
        // "Empty=" gives a variable with no value. The restricted cases show it does not widen
        // what is allowed, since "/etc/passwd" and "" stay refused.
        Settings.SetFolderVariables({"Logs=" + (Root() / "logs").string(), "Empty="});
    }
    fs::path Root() const { return Folders.Root(); }

    test::TTempFolders Folders;
    TVtDispatcherSettings Settings;
};

TEST_F(PathRules, EveryPathIsAllowedWithoutRestriction) {
    Settings.SetRestrictFolders(false);
    EXPECT_TRUE(IsPathAllowedBySettings(Settings, "/etc/passwd"));
    EXPECT_TRUE(IsPathAllowedBySettings(Settings, "relative.vtl"));
}

TEST_F(PathRules, RestrictedPathsMustLieInsideAFolderVariable) {
    Settings.SetRestrictFolders(true);
    const std::string logs = (Root() / "logs").string();
    struct Case {
        std::string Path;
        bool Allowed;
    };
    // Paths are normalized and links resolved before the prefix check. A missing deeper folder
    // still counts as inside, links out are refused, a link into logs is accepted, and "logsx"
    // fails because matching is done by whole folder, not by string prefix.
    const Case cases[] = {
        {logs + "/app.vtl", true},
        {logs + "/sub/app.vtl", true},
        {logs + "/missing/deeper/app.vtl", true},  // inside, even if not there yet
        {logs + "/./sub/../app.vtl", true},
        {logs + "/../other/app.vtl", false},
        {logs + "/sub/../../other/app.vtl", false},
        {logs + "/escape/app.vtl", false},  // a link out of the folder
        {logs + "/file-link.vtl", false},   // a file that is a link out of the folder
        {(Root() / "link-to-logs" / "app.vtl").string(), true},  // a link into it
        {logs, false},                       // the folder itself is no file inside it
        {logs + "x/app.vtl", false},         // a sibling whose name starts alike
        {(Root() / "other" / "app.vtl").string(), false},
        {"/etc/passwd", false},
        {"", false},
        // A backslash separates folders.
        {logs + "\\sub\\app.vtl", true},
        {logs + "\\..\\other\\app.vtl", false},
        {logs + "\\escape\\app.vtl", false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsPathAllowedBySettings(Settings, c.Path), c.Allowed) << c.Path;
}

TEST_F(PathRules, RelativePathsCountFromTheWorkingFolder) {
    Settings.SetRestrictFolders(true);
    const fs::path saved = fs::current_path();
    // The working folder is process-wide, so it is restored right after the two calls and before
    // any check runs.
    fs::current_path(Root() / "logs");
    const bool inside = IsPathAllowedBySettings(Settings, "sub/app.vtl");
    const bool outside = IsPathAllowedBySettings(Settings, "../other/app.vtl");
    fs::current_path(saved);
    EXPECT_TRUE(inside);
    EXPECT_FALSE(outside);
}

TEST_F(PathRules, BackslashesInFolderVariablesSeparateFolders) {
    Settings.SetRestrictFolders(true);
    std::string logs = (Root() / "logs").string();
    std::replace(logs.begin(), logs.end(), '/', '\\');
    // The value, in backslash form and with a trailing separator, names logs/sub. A file directly
    // in logs is outside it.
    Settings.SetFolderVariables({"Logs=" + logs + "\\sub\\"});
    EXPECT_TRUE(IsPathAllowedBySettings(Settings, (Root() / "logs" / "sub" / "a.vtl").string()));
    EXPECT_FALSE(IsPathAllowedBySettings(Settings, (Root() / "logs" / "a.vtl").string()));
}

TEST_F(PathRules, PlaceOfANameIsItsFolderAndTheNameBelowIt) {
    Settings.SetRestrictFolders(true);
    // f_ exists so that "f_/.." resolves back into logs before the following ".." climbs out.
    fs::create_directories(Root() / "logs" / "f_");
    const std::string logs = (Root() / "logs").string();
    // Expected roots are the canonical logs folder, so a name reached through link-to-logs gets
    // the same root as a direct one.
    const std::string root = fs::canonical(Root() / "logs").string();
    struct Case {
        std::string Name;
        std::optional<TVtLogFilePlace> Place;
    };
    // Builds an expected place: the canonical root plus the rest, with "." and ".." removed and
    // separators collapsed to single slashes.
    const auto at = [&](const std::string& rest) { return std::optional<TVtLogFilePlace>(TVtLogFilePlace{root, rest}); };
    const Case cases[] = {
        {logs + "/app_0001.vtl", at("app_0001.vtl")},
        {logs + "/sub/app.vtl", at("sub/app.vtl")},
        {logs + "//sub//app.vtl", at("sub/app.vtl")},
        {logs + "/./sub/../app.vtl", at("app.vtl")},
        {logs + "\\sub\\app.vtl", at("sub/app.vtl")},
        {(Root() / "link-to-logs" / "app.vtl").string(), at("app.vtl")},  // a link to the folder
        // A file that is a link gets its place; opening it beneath the folder refuses to follow it out.
        {logs + "/file-link.vtl", at("file-link.vtl")},
        {logs + "/missing/app.vtl", at("missing/app.vtl")},
        {logs + "/../other/app.vtl", std::nullopt},
        {logs + "/escape/app.vtl", std::nullopt},  // a folder link out of the folder
        {logs + "/sub/", std::nullopt},            // no file name
        {logs + "/sub/..", std::nullopt},
        {logs + "/.", std::nullopt},
        {logs, std::nullopt},  // the folder itself
        {logs + "x/app.vtl", std::nullopt},
        {logs + "/missing/../../other/app.vtl", std::nullopt},
        // What a date pattern of "/../../secret/bydate" once made of "$(Logs)/f.vtl".
        {logs + "/f_/../../secret/bydate.vtl", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        const std::optional<TVtLogFilePlace> place = LogFilePlaceBySettings(Settings, c.Name);
        EXPECT_EQ(place.has_value(), c.Place.has_value()) << c.Name;
        if (place && c.Place) {
            EXPECT_EQ(place->Root, c.Place->Root) << c.Name;
            EXPECT_EQ(place->Rest, c.Place->Rest) << c.Name;
        }
    }
    // Without the restriction every name is used as it is.
    Settings.SetRestrictFolders(false);
    // Without the restriction, the result is a place with an empty root and an empty rest, not the
    // name split up.
    EXPECT_EQ(LogFilePlaceBySettings(Settings, "/etc/passwd"), std::optional<TVtLogFilePlace>(TVtLogFilePlace{}));
}

TEST_F(PathRules, NoFolderVariablesAllowNothing) {
    Settings.SetRestrictFolders(true);
    Settings.SetFolderVariables({});
    // With the restriction on and no variables at all, no folder can contain the path, so even a
    // file inside logs is refused.
    EXPECT_FALSE(IsPathAllowedBySettings(Settings, (Root() / "logs" / "a.vtl").string()));
}

}  // namespace
}  // namespace vt
