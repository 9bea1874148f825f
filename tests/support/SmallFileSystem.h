#pragma once
// A small file system of its own (a 1 MiB tmpfs) mounted on a folder for the
// life of the object, for tests of a full disk. Mounting needs root (or the
// right to mount); Mounted() says whether it worked, so that a test can skip.

#include <sys/mount.h>

#include <filesystem>

namespace vt::test {

class TSmallFileSystem {
public:
    explicit TSmallFileSystem(const std::filesystem::path& dir) : FDir(dir) {
        std::filesystem::create_directories(dir);
        FMounted = ::mount("vt-test", dir.c_str(), "tmpfs", 0, "size=1m") == 0;
    }
    ~TSmallFileSystem() {
        if (FMounted) ::umount2(FDir.c_str(), MNT_DETACH);
    }
    TSmallFileSystem(const TSmallFileSystem&) = delete;
    TSmallFileSystem& operator=(const TSmallFileSystem&) = delete;

    bool Mounted() const { return FMounted; }

private:
    std::filesystem::path FDir;
    bool FMounted = false;
};

}  // namespace vt::test
