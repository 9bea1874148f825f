/*
 * Makes a uniquely named folder under the system temporary directory and points the VANTREL_
 * folder variables into it. It also unsets VANTREL_INSTALL_PATH. Every change goes through SetEnv,
 * which records the variable's prior value in FSaved. The destructor replays FSaved backwards and
 * then deletes the folder tree.
 */
#include "support/TempFolders.h"

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "platform/VtOs.h"

namespace vt::test {

TTempFolders::TTempFolders() {
    std::random_device rd;
    const auto base = std::filesystem::temp_directory_path();
    // create_directory returns false when the name already exists, so a clash just draws two new
    // random numbers. Attempts 0 to 101 are tried, and the 102nd failure throws.
    for (int attempt = 0;; ++attempt) {
        FRoot = base / ("vt-test-" + std::to_string(rd()) + std::to_string(rd()));
        if (std::filesystem::create_directory(FRoot)) break;
        if (attempt > 100) throw std::runtime_error("cannot create a temporary folder");
    }
    PointEnvironmentHere();
    SetEnv("VANTREL_INSTALL_PATH", std::nullopt);
}

void TTempFolders::PointEnvironmentHere() {
    SetEnv("VANTREL_USER_DATA_DIR", UserData().string() + "/");
    SetEnv("VANTREL_COMMON_DATA_DIR", CommonData().string() + "/");
    SetEnv("VANTREL_RUNTIME_DIR", Runtime().string() + "/");
}

TTempFolders::~TTempFolders() {
    // Reverse order matters when one variable was set twice, for instance by a second
    // PointEnvironmentHere. The first saved entry holds the value from before this object, and
    // restoring it last makes that value win.
    for (auto it = FSaved.rbegin(); it != FSaved.rend(); ++it) {
        if (it->second)
            os::SetEnv(it->first.c_str(), *it->second);
        else
            os::UnsetEnv(it->first.c_str());
    }
    std::error_code ec;
    // Write permission is added back on the root in case a test removed it. The error_code
    // overloads keep the destructor from throwing.
    std::filesystem::permissions(FRoot, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(FRoot, ec);
}

void TTempFolders::SetEnv(const char* name, const std::optional<std::string>& value) {
    // The old value is saved even when the variable was unset (nullopt), so the destructor unsets
    // it again.
    FSaved.emplace_back(name, os::GetEnv(name));
    if (value)
        os::SetEnv(name, *value);
    else
        os::UnsetEnv(name);
}

std::string TTempFolders::ReadFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + p.string());
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void TTempFolders::WriteFile(const std::filesystem::path& p, const std::string& content) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
    // The stream state is checked after writing, so both a failed open and a failed write throw.
    if (!out) throw std::runtime_error("cannot write " + p.string());
}

}  // namespace vt::test
