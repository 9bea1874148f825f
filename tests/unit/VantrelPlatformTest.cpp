/*
 * Unit tests for how the platform layer picks data, runtime, install and client folders from
 * environment variables, with fallbacks to XDG variables, HOME and the program's own folder. They
 * also cover creating those folders, checking private and shared modes, and shortening the
 * computer name. Filesystem tests work inside a TTempFolders root, and SetEnv with std::nullopt
 * unsets a variable. The pure rule functions are checked from tables without touching the disk,
 * and then the same choices are repeated on real folders. Each table row runs under SCOPED_TRACE,
 * so a failure names its row.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "base/VtText.h"
#include "config/VantrelPlatform.h"
#include "platform/VtOs.h"
#include "support/TempFolders.h"

namespace vt {
namespace {

namespace fs = std::filesystem;

// Always appends one "/", for example "/tmp/r" becomes "/tmp/r/", so expected values match the
// trailing-slash form the functions under test return.
std::string WithSlash(const fs::path& p) { return p.string() + "/"; }

// The running test program's folder, found without the code under test.
std::string ProgramFolder() { return WithSlash(fs::read_symlink("/proc/self/exe").parent_path()); }

class PlatformFolders : public ::testing::Test {
protected:
    // gtest builds a fresh fixture for each test, so every test starts from its own temp root and
    // its own variable settings.
    test::TTempFolders FTemp;
};

TEST_F(PlatformFolders, DataFoldersFromTheEnvironmentEndWithSlashAndAreCreated) {
    struct Case {
        const char* Name;
        std::string Value;  // relative to the temp root
        std::string Want;
    };
    // One value lacks the trailing slash and one has it, so both come back with exactly one: "a/b"
    // gives "a/b/" and "c/" gives "c/". The nested "a/b" also shows that missing parent folders
    // are created.
    const Case cases[] = {
        {"without trailing slash", "a/b", "a/b/"},
        {"with trailing slash", "c/", "c/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string root = WithSlash(FTemp.Root());
        FTemp.SetEnv("VANTREL_USER_DATA_DIR", root + "user-" + c.Value);
        FTemp.SetEnv("VANTREL_COMMON_DATA_DIR", root + "common-" + c.Value);
        EXPECT_EQ(GetUserDataFolder(), root + "user-" + c.Want);
        EXPECT_EQ(GetCommonDataFolder(), root + "common-" + c.Want);
        // The dispatcher's data folder is the same as the common data folder.
        EXPECT_EQ(GetDispatcherDataFolder(), root + "common-" + c.Want);
        EXPECT_TRUE(fs::is_directory(root + "user-" + c.Want));
        EXPECT_TRUE(fs::is_directory(root + "common-" + c.Want));
    }
}

// The folders are created on every call, not only the first, and each call returns the same string
// it returned before.
TEST_F(PlatformFolders, DeletedDataFolderComesBackOnTheNextCall) {
    const std::string user = GetUserDataFolder();
    const std::string common = GetCommonDataFolder();
    EXPECT_EQ(user, WithSlash(FTemp.UserData()));
    EXPECT_EQ(common, WithSlash(FTemp.CommonData()));
    fs::remove_all(FTemp.UserData());
    fs::remove_all(FTemp.CommonData());
    // Confirms the removal really happened, otherwise the re-creation checks below would pass
    // trivially.
    ASSERT_FALSE(fs::exists(FTemp.UserData()));

    EXPECT_EQ(GetUserDataFolder(), user);
    EXPECT_TRUE(fs::is_directory(FTemp.UserData()));
    // Calling GetDispatcherDataFolder alone is enough to re-create the common folder.
    EXPECT_EQ(GetDispatcherDataFolder(), common);
    EXPECT_TRUE(fs::is_directory(FTemp.CommonData()));
}

// A regular file in the way means neither "file/sub" nor "file/" can become a folder. Both lookups
// then return the program folder, and the file itself must be left intact.
TEST_F(PlatformFolders, FolderThatCannotBeCreatedFallsBackToTheProgramFolder) {
    const fs::path file = FTemp.Root() / "file";
    test::TTempFolders::WriteFile(file, "x");
    FTemp.SetEnv("VANTREL_USER_DATA_DIR", (file / "sub").string());
    FTemp.SetEnv("VANTREL_COMMON_DATA_DIR", file.string() + "/");
    EXPECT_EQ(GetUserDataFolder(), ProgramFolder());
    EXPECT_EQ(GetCommonDataFolder(), ProgramFolder());
    EXPECT_EQ(GetExecutableFolder(), ProgramFolder());
    EXPECT_TRUE(fs::is_regular_file(file));
}

// Without VANTREL_USER_DATA_DIR the lookup tries XDG_DATA_HOME plus "Daltrix/Vantrel/5.0/", then
// HOME plus ".local/share/Daltrix/Vantrel/5.0/", then the program folder. An empty variable counts
// as unset, and a HOME that names a file falls through to the program folder.
TEST_F(PlatformFolders, UserDataFolderWithoutItsVariableFollowsXdgThenHome) {
    const std::string root = WithSlash(FTemp.Root());
    const fs::path homeFile = FTemp.Root() / "home-file";
    test::TTempFolders::WriteFile(homeFile, "x");
    struct Case {
        const char* Name;
        std::optional<std::string> UserDir;
        std::optional<std::string> Xdg;
        std::optional<std::string> Home;
        std::string Want;  // "" for the program's folder
    };
    const Case cases[] = {
        {"XDG_DATA_HOME", std::nullopt, root + "xdg", root + "home", root + "xdg/Daltrix/Vantrel/5.0/"},
        {"XDG_DATA_HOME with slash", std::nullopt, root + "xdg2/", root + "home",
         root + "xdg2/Daltrix/Vantrel/5.0/"},
        {"empty variable counts as unset", "", root + "xdg3", std::nullopt, root + "xdg3/Daltrix/Vantrel/5.0/"},
        {"HOME when XDG_DATA_HOME is unset", std::nullopt, std::nullopt, root + "home",
         root + "home/.local/share/Daltrix/Vantrel/5.0/"},
        {"HOME when XDG_DATA_HOME is empty", std::nullopt, "", root + "home2/",
         root + "home2/.local/share/Daltrix/Vantrel/5.0/"},
        {"neither", std::nullopt, std::nullopt, std::nullopt, ""},
        {"HOME below a file", std::nullopt, std::nullopt, homeFile.string(), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        FTemp.SetEnv("VANTREL_USER_DATA_DIR", c.UserDir);
        FTemp.SetEnv("XDG_DATA_HOME", c.Xdg);
        FTemp.SetEnv("HOME", c.Home);
        // An empty Want stands for the program folder, which is only known at run time.
        const std::string want = c.Want.empty() ? ProgramFolder() : c.Want;
        EXPECT_EQ(GetUserDataFolder(), want);
        // Checks that the chosen folder exists on disk, whichever path was chosen.
        EXPECT_TRUE(fs::is_directory(want));
    }
}

// The install path gains a trailing slash. The viewer path adds "bin/vtliveviewer" without a
// doubled slash, whether or not the variable already ends in one.
TEST_F(PlatformFolders, InstallPathAndLiveViewerFromTheEnvironment) {
    const std::string install = FTemp.Install().string();
    FTemp.SetEnv("VANTREL_INSTALL_PATH", install);
    EXPECT_EQ(GetInstallPath(), install + "/");
    EXPECT_EQ(GetLiveViewerPath(), install + "/bin/vtliveviewer");

    FTemp.SetEnv("VANTREL_INSTALL_PATH", install + "/");
    EXPECT_EQ(GetLiveViewerPath(), install + "/bin/vtliveviewer");
}

TEST_F(PlatformFolders, NoInstallPathOutsideABinFolder) {
    // The fixture unsets VANTREL_INSTALL_PATH; the test program does not lie
    // in a folder named "bin".
    ASSERT_NE(fs::read_symlink("/proc/self/exe").parent_path().filename(), "bin");
    EXPECT_EQ(GetInstallPath(), "");
    EXPECT_EQ(GetLiveViewerPath(), "");
    // An empty variable gives an empty path, the same as when it is unset.
    FTemp.SetEnv("VANTREL_INSTALL_PATH", "");
    EXPECT_EQ(GetLiveViewerPath(), "");
}

// Only a parent folder named exactly "bin" counts, case-sensitive: not "sbin", "BIN" or "bin.d",
// and not a deeper folder. "/bin/x" gives "/". A bare name or an empty string gives "". For the
// empty string, FolderOfExecutable falls back to "./".
TEST(PlatformRules, InstallPathIsTheParentOfABinFolder) {
    struct Case {
        const char* Exe;
        const char* Want;
    };
    const Case cases[] = {
        {"/opt/vantrel/bin/vtdispatcher", "/opt/vantrel/"},
        {"/bin/vtdispatcher", "/"},
        {"/opt/vantrel/sbin/vtdispatcher", ""},
        {"/opt/bin/sub/vtdispatcher", ""},
        {"/opt/BIN/vtdispatcher", ""},
        {"/opt/bin.d/vtdispatcher", ""},
        {"/vtdispatcher", ""},
        {"vtdispatcher", ""},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(InstallPathOfExecutable(c.Exe), c.Want) << c.Exe;
    EXPECT_EQ(FolderOfExecutable("/opt/vantrel/bin/vtdispatcher"), "/opt/vantrel/bin/");
    EXPECT_EQ(FolderOfExecutable(""), "./");
}

// The name is cut at the first dot before the 15-character limit applies, so
// "short.a-very-long-domain-part" gives "short", and a leading dot leaves "".
TEST(PlatformRules, ComputerNameIsCutAtTheFirstDotAndAt15Characters) {
    struct Case {
        const char* Host;
        const char* Want;
    };
    const Case cases[] = {
        {"build7", "build7"},
        {"build7.example.com", "build7"},
        {"exactly15chars_", "exactly15chars_"},
        {"sixteen-chars-ab", "sixteen-chars-a"},
        {"a-very-long-host-name.example.com", "a-very-long-hos"},
        {"short.a-very-long-domain-part", "short"},
        {".example.com", ""},
        {"", ""},
        // Characters, not bytes: seventeen "ä" become fifteen.
        {"\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4"
         "\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4",
         "\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4"
         "\xC3\xA4\xC3\xA4\xC3\xA4"},
    };
    for (const Case& c : cases) EXPECT_EQ(ShortComputerName(c.Host), c.Want) << c.Host;
}

// Runs against the live machine: the computer name must be non-empty, contain no dot and be at
// most 15 by Utf16Length. The user name must be non-empty and at most 80.
TEST(PlatformNames, ComputerAndUserNames) {
    const std::string computer = GetLocalComputerName();
    EXPECT_LE(Utf16Length(computer), 15u);
    EXPECT_EQ(computer.find('.'), std::string::npos);
    EXPECT_FALSE(computer.empty());
    const std::string user = GetCurrentUserName();
    EXPECT_FALSE(user.empty());
    EXPECT_LE(Utf16Length(user), 80u);
}

}  // namespace
}  // namespace vt

namespace vt {
namespace {

// At first the runtime folder is the folder the TTempFolders instance supplies, and it is created.
// Once VANTREL_RUNTIME_DIR is unset, XDG_RUNTIME_DIR plus "vantrel/" is used.
TEST(RuntimeFolder, EnvironmentWinsThenXdgThenPrivateTmpFolder) {
    test::TTempFolders folders;
    EXPECT_EQ(GetRuntimeFolder(), folders.Runtime().string() + "/");
    EXPECT_TRUE(std::filesystem::is_directory(folders.Runtime()));

    folders.SetEnv("VANTREL_RUNTIME_DIR", std::nullopt);
    folders.SetEnv("XDG_RUNTIME_DIR", (folders.Root() / "xdg").string());
    EXPECT_EQ(GetRuntimeFolder(), (folders.Root() / "xdg" / "vantrel").string() + "/");
}

// An empty return means success, and any other return is the reason for refusal. A new folder gets
// mode 0700, and a second call on it still succeeds.
TEST(RuntimeFolder, PrivateFolderCheckRefusesWhatOthersCouldUse) {
    test::TTempFolders folders;
    namespace fs = std::filesystem;
    const std::string folder = (folders.Root() / "private").string();
    EXPECT_EQ(os::EnsurePrivateFolder(folder), "");
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(os::EnsurePrivateFolder(folder), "");  // a second time: still fine

    fs::permissions(folder, fs::perms::all);
    // Widening the mode to 0777 makes the same folder fail the check.
    EXPECT_EQ(os::EnsurePrivateFolder(folder), "its mode is not 0700");

    const std::string file = (folders.Root() / "file").string();
    test::TTempFolders::WriteFile(file, "x");
    EXPECT_EQ(os::EnsurePrivateFolder(file), "not a folder");

    const std::string link = (folders.Root() / "link").string();
    fs::create_directory_symlink(folders.Root() / "private", link);
    // A symlink to a good private folder is refused just like a file, so the link is not followed.
    EXPECT_EQ(os::EnsurePrivateFolder(link), "not a folder");
}

}  // namespace
}  // namespace vt

namespace vt {
namespace {

// Precedence from the rows: a set runtime variable gives Own; otherwise a dispatcher in the user's
// own folder gives Own; otherwise a running service gives Service; otherwise Own, even when Own is
// unusable.
TEST(ClientRuntimeFolder, ChoiceTable) {
    struct TCase {
        bool RuntimeDirSet, OwnUsable, OwnHasDispatcher, ServiceHasDispatcher;
        TVtClientFolder Expected;
    };
    using enum TVtClientFolder;
    const TCase cases[] = {
        // A folder named in the environment always wins, the service's
        // socket notwithstanding.
        {true, true, false, true, Own},
        {true, true, false, false, Own},
        // The user's own dispatcher wins over the service.
        {false, true, true, true, Own},
        {false, true, true, false, Own},
        // No dispatcher of the user's own: the service, when it runs.
        {false, true, false, true, Service},
        {false, false, false, true, Service},
        // Nothing runs anywhere: the user's own folder (and its error).
        {false, true, false, false, Own},
        {false, false, false, false, Own},
    };
    for (const TCase& c : cases) {
        // The four flags print as digits, for example "0101" for the first Service row.
        SCOPED_TRACE(::testing::Message() << c.RuntimeDirSet << c.OwnUsable << c.OwnHasDispatcher
                                          << c.ServiceHasDispatcher);
        EXPECT_EQ(ChooseClientRuntimeFolder(c.RuntimeDirSet, c.OwnUsable, c.OwnHasDispatcher, c.ServiceHasDispatcher),
                  c.Expected);
    }
}

// The same choice on real folders: a socket file is what tells that a
// dispatcher is there.
TEST(ClientRuntimeFolder, FollowsTheSocketFilesThatExist) {
    test::TTempFolders folders;
    const std::string service = WithSlash(folders.Root() / "service");
    fs::create_directories(service);
    const std::string own = WithSlash(folders.Root() / "xdg" / "vantrel");

    // VANTREL_RUNTIME_DIR is set by the folders: it is used as it is.
    test::TTempFolders::WriteFile(service + VtDispatcherSocketName, "");
    // With VANTREL_RUNTIME_DIR set, that folder is returned even though the service folder already
    // holds a socket.
    EXPECT_EQ(GetClientRuntimeFolder(service), WithSlash(folders.Runtime()));

    folders.SetEnv("VANTREL_RUNTIME_DIR", std::nullopt);
    folders.SetEnv("XDG_RUNTIME_DIR", (folders.Root() / "xdg").string());
    // With no socket in the user's XDG folder, the service folder holding one is chosen.
    EXPECT_EQ(GetClientRuntimeFolder(service), service);

    test::TTempFolders::WriteFile(own + VtDispatcherSocketName, "");
    // A socket in the user's own folder outranks the service's.
    EXPECT_EQ(GetClientRuntimeFolder(service), own);

    fs::remove(own + VtDispatcherSocketName);
    fs::remove(service + VtDispatcherSocketName);
    // With no socket anywhere, the user's own folder is chosen again.
    EXPECT_EQ(GetClientRuntimeFolder(service), own);
}

TEST(ClientRuntimeFolder, ASocketSharedWithTheFolderGroupGetsItsGroupAndMode0660) {
    test::TTempFolders folders;
    const fs::path folder = folders.Root() / "shared";
    fs::create_directories(folder);
    // Root can hand the folder any group; others keep their own.
    const uint32_t group = os::EffectiveUid() == 0 ? 4242 : 0;
    if (os::EffectiveUid() == 0) {
        ASSERT_EQ(::chown(folder.c_str(), static_cast<uid_t>(-1), group), 0);
    }
    const fs::path file = folder / "VtLiveViewer.sock";
    test::TTempFolders::WriteFile(file, "");
    // Starts the file at 0640, so the test can see group write being added.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

    EXPECT_EQ(os::ShareWithFolderGroup(file.string()), "");
    struct stat fileStat{}, folderStat{};
    ASSERT_EQ(::stat(file.c_str(), &fileStat), 0);
    ASSERT_EQ(::stat(folder.c_str(), &folderStat), 0);
    // Masking with 07777 drops the file-type bits and keeps the permission and special bits, which
    // must be exactly 0660.
    EXPECT_EQ(fileStat.st_mode & 07777, 0660u);
    EXPECT_EQ(fileStat.st_gid, folderStat.st_gid);

    // A path that does not exist returns a non-empty error message.
    EXPECT_NE(os::ShareWithFolderGroup((folder / "missing").string()), "");
}

}  // namespace
}  // namespace vt
