// Log file operations confined beneath a folder, with the kernel's openat2
// and with the component walk used where the kernel lacks it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/VtOsLogFile.h"
#include "support/TempFolders.h"

namespace vt {
namespace {

namespace fs = std::filesystem;
using test::TTempFolders;
using R = os::TLogFile::TOpenResult;

// Parameter: true = behave as on a kernel without openat2.
class Beneath : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        os::SetBeneathWithoutOpenat2ForTesting(GetParam());
        fs::create_directories(Dir() / "sub");
        fs::create_directories(Out());
        TTempFolders::WriteFile(Dir() / "a.vtl", "aaaa");
        TTempFolders::WriteFile(Out() / "x.vtl", "secret");
        fs::create_symlink("a.vtl", Dir() / "in.vtl");                  // stays inside
        fs::create_directory_symlink("sub", Dir() / "indir");           // stays inside
        fs::create_symlink("../outside/x.vtl", Dir() / "out.vtl");      // leads out
        fs::create_symlink(Out() / "x.vtl", Dir() / "abs.vtl");         // absolute, leads out
        fs::create_symlink("../outside/new.vtl", Dir() / "dang.vtl");   // to a file not there yet
        fs::create_directory_symlink("../outside", Dir() / "outdir");  // a folder out
    }
    void TearDown() override { os::SetBeneathWithoutOpenat2ForTesting(false); }

    fs::path Dir() const { return Folders.Root() / "logs"; }
    fs::path Out() const { return Folders.Root() / "outside"; }
    std::string Root() const { return Dir().string(); }
    // Nothing outside was touched.
    void ExpectOutsideUntouched() const {
        EXPECT_EQ(TTempFolders::ReadFile(Out() / "x.vtl"), "secret");
        EXPECT_FALSE(fs::exists(Out() / "new.vtl"));
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(Out())) names.push_back(e.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{"x.vtl"});
    }

    TTempFolders Folders;
};

INSTANTIATE_TEST_SUITE_P(, Beneath, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Walk" : "Openat2"; });

TEST_P(Beneath, OpensOnlyWhatLiesBeneathTheFolder) {
    const bool walk = GetParam();
    struct Case {
        std::string Rest;
        bool Create;
        R Expected;
    };
    // Links that stay inside are followed by the kernel; the walk follows none.
    const R inside = walk ? R::Failed : R::Ok;
    const Case cases[] = {
        {"a.vtl", false, R::Ok},
        {"sub/new.vtl", true, R::Ok},
        {"./sub//new2.vtl", true, R::Ok},
        {"nope.vtl", false, R::NotFound},
        {"missing/x.vtl", true, R::Failed},
        {"in.vtl", false, inside},
        {"indir/y.vtl", true, inside},
        {"out.vtl", false, R::Failed},
        {"out.vtl", true, R::Failed},
        {"abs.vtl", false, R::Failed},
        {"dang.vtl", true, R::Failed},
        {"outdir/x.vtl", false, R::Failed},
        {"outdir/z.vtl", true, R::Failed},
        {"../outside/x.vtl", false, R::Failed},
        {"sub/../../outside/x.vtl", false, R::Failed},
        {(Out() / "x.vtl").string(), false, R::Failed},
    };
    for (const Case& c : cases) {
        os::TLogFile f;
        int err = 0;
        EXPECT_EQ(f.OpenBeneath(Root(), c.Rest, c.Create, true, err), c.Expected) << c.Rest;
        EXPECT_EQ(f.IsOpen(), c.Expected == R::Ok) << c.Rest;
        if (f.IsOpen()) {
            EXPECT_EQ(f.Write("+", 1, err), 1u) << c.Rest;
        }
    }
    ExpectOutsideUntouched();
    EXPECT_EQ(TTempFolders::ReadFile(Dir() / "a.vtl"), walk ? "aaaa+" : "aaaa++");
    EXPECT_TRUE(fs::exists(Dir() / "sub" / "new.vtl"));
}

TEST_P(Beneath, EscapesAreRefusedAsLeavingTheFolder) {
    for (const std::string rest : {"out.vtl", "abs.vtl", "outdir/x.vtl", "../outside/x.vtl"}) {
        os::TLogFile f;
        int err = 0;
        EXPECT_EQ(f.OpenBeneath(Root(), rest, false, false, err), R::Failed);
        EXPECT_TRUE(err == EXDEV || err == ELOOP) << rest << ": " << err;
    }
}

TEST_P(Beneath, RotationStaysBeneathTheFolder) {
    int err = 0;
    // Listing: the folder's own entries; never a folder reached through a link out.
    std::vector<std::string> names = os::ListFileNamesBeneath(Root(), "", "", ".vtl");
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.vtl", "abs.vtl", "dang.vtl", "in.vtl", "out.vtl"}));
    // ".." that stays beneath: the kernel allows it, the walk refuses every "..".
    EXPECT_EQ(os::ListFileNamesBeneath(Root(), "indir/..", "", ".vtl").size(), GetParam() ? 0u : 5u);
    EXPECT_TRUE(os::ListFileNamesBeneath(Root(), "outdir", "x", ".vtl").empty());
    EXPECT_TRUE(os::ListFileNamesBeneath(Root(), "..", "", "").empty());
    // Sizes of entries, not of what links point to.
    EXPECT_EQ(os::FileSizeBeneath(Root(), "a.vtl"), 4);
    EXPECT_EQ(os::FileSizeBeneath(Root(), "outdir/x.vtl"), -1);
    // Removing and renaming act on the entries beneath, links themselves included.
    EXPECT_FALSE(os::DeleteFileBeneath(Root(), "outdir/x.vtl"));
    EXPECT_FALSE(os::DeleteFileBeneath(Root(), "../outside/x.vtl"));
    EXPECT_TRUE(os::DeleteFileBeneath(Root(), "out.vtl"));
    EXPECT_FALSE(fs::is_symlink(Dir() / "out.vtl"));
    EXPECT_FALSE(os::RenameFileBeneath(Root(), "outdir/x.vtl", "stolen.vtl", err));
    EXPECT_FALSE(os::RenameFileBeneath(Root(), "a.vtl", "outdir/a.vtl", err));
    EXPECT_FALSE(os::RenameFileBeneath(Root(), "a.vtl", "sub", err));  // never replaces
    EXPECT_TRUE(os::RenameFileBeneath(Root(), "abs.vtl", "moved.vtl", err));
    EXPECT_TRUE(fs::is_symlink(Dir() / "moved.vtl"));
    EXPECT_TRUE(os::RenameFileBeneath(Root(), "a.vtl", "sub/b.vtl", err));
    EXPECT_FALSE(os::TruncateFileBeneath(Root(), "moved.vtl", 0, err));
    EXPECT_FALSE(os::TruncateFileBeneath(Root(), "outdir/x.vtl", 0, err));
    EXPECT_TRUE(os::TruncateFileBeneath(Root(), "sub/b.vtl", 1, err));
    EXPECT_EQ(TTempFolders::ReadFile(Dir() / "sub" / "b.vtl"), "a");
    ExpectOutsideUntouched();
}

}  // namespace
}  // namespace vt
