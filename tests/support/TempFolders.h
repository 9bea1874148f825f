#pragma once
// A temporary folder per test, with the dispatcher's folder variables
// (VANTREL_*) pointed into it so that no test touches a user's real folders.
// The previous values come back when the object goes.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vt::test {

class TTempFolders {
public:
    TTempFolders();
    ~TTempFolders();
    TTempFolders(const TTempFolders&) = delete;
    TTempFolders& operator=(const TTempFolders&) = delete;

    const std::filesystem::path& Root() const { return FRoot; }
    // Folders the environment points at (each ends without "/").
    std::filesystem::path UserData() const { return FRoot / "user"; }
    std::filesystem::path CommonData() const { return FRoot / "common"; }
    std::filesystem::path Runtime() const { return FRoot / "run"; }
    std::filesystem::path Install() const { return FRoot / "install"; }

    // Points the folder variables at these folders again (another object may
    // have pointed them elsewhere since): a program started next uses them.
    void PointEnvironmentHere();

    // Sets or unsets one environment variable until this object goes.
    void SetEnv(const char* name, const std::optional<std::string>& value);

    static std::string ReadFile(const std::filesystem::path& p);
    static void WriteFile(const std::filesystem::path& p, const std::string& content);

private:
    std::filesystem::path FRoot;
    std::vector<std::pair<std::string, std::optional<std::string>>> FSaved;
};

}  // namespace vt::test
