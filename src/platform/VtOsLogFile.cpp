#include "platform/VtOsLogFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <utility>

namespace vt::os {

namespace {

// Opens with `flags`; with `lock`, takes the lock or closes again.
int OpenLocked(const std::string& path, int flags, bool lock, int& err) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_APPEND | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        err = errno;
        return -1;
    }
    if (lock) {
        int rc;
        do {
            rc = ::flock(fd, LOCK_EX | LOCK_NB);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            err = errno;
            ::close(fd);
            return -1;
        }
    }
    return fd;
}

// The write fault for tests; the flag keeps the normal path free of the lock.
std::atomic<bool> gWriteFaultSet{false};
std::mutex gWriteFaultLock;
TLogFileWriteFault gWriteFault;

// How many of `size` bytes a write may pass under the fault; sets `err`
// when that is fewer.
size_t FaultBudget(size_t size, int& err) {
    if (!gWriteFaultSet.load(std::memory_order_acquire)) return size;
    std::lock_guard lock(gWriteFaultLock);
    const auto allowed = static_cast<size_t>(std::max<int64_t>(gWriteFault.Budget, 0));
    if (allowed >= size) {
        gWriteFault.Budget -= static_cast<int64_t>(size);
        return size;
    }
    gWriteFault.Budget = 0;
    err = gWriteFault.Err;
    return allowed;
}

}  // namespace

void SetLogFileWriteFaultForTesting(std::optional<TLogFileWriteFault> fault) {
    std::lock_guard lock(gWriteFaultLock);
    if (fault) gWriteFault = *fault;
    gWriteFaultSet.store(fault.has_value(), std::memory_order_release);
}

TLogFile::~TLogFile() { Close(); }

TLogFile::TOpenResult TLogFile::OpenExisting(const std::string& path, bool lock, int& err) {
    Close();
    FFd = OpenLocked(path, O_RDWR, lock, err);
    if (FFd >= 0) return TOpenResult::Ok;
    return err == ENOENT ? TOpenResult::NotFound : TOpenResult::Failed;
}

bool TLogFile::Create(const std::string& path, bool lock, int& err) {
    Close();
    FFd = OpenLocked(path, O_RDWR | O_CREAT, lock, err);
    return FFd >= 0;
}

bool TLogFile::TryLock(int& err) {
    if (FFd < 0) {
        err = EBADF;
        return false;
    }
    int rc;
    do {
        rc = ::flock(FFd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) err = errno;
    return rc == 0;
}

void TLogFile::Unlock() {
    if (FFd >= 0) ::flock(FFd, LOCK_UN);
}

int64_t TLogFile::SeekToEnd(int& err) {
    if (FFd < 0) {
        err = EBADF;
        return -1;
    }
    const off_t pos = ::lseek(FFd, 0, SEEK_END);
    if (pos < 0) err = errno;
    return static_cast<int64_t>(pos);
}

size_t TLogFile::Write(const void* data, size_t size, int& err) {
    if (FFd < 0) {
        err = EBADF;
        return 0;
    }
    const char* p = static_cast<const char*>(data);
    int faultErr = 0;
    const size_t passed = FaultBudget(size, faultErr);
    size_t done = 0;
    while (done < passed) {
        const ssize_t n = ::write(FFd, p + done, passed - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        if (n == 0) {  // nothing taken and no error: do not spin
            err = EIO;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (done == passed && passed < size) err = faultErr;
    return done;
}

int64_t TLogFile::Size(int& err) const {
    struct stat st{};
    if (FFd < 0 || ::fstat(FFd, &st) != 0) {
        err = FFd < 0 ? EBADF : errno;
        return -1;
    }
    return static_cast<int64_t>(st.st_size);
}

bool TLogFile::Truncate(int64_t size, int& err) {
    if (FFd < 0) {
        err = EBADF;
        return false;
    }
    int rc;
    do {
        rc = ::ftruncate(FFd, static_cast<off_t>(size));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) err = errno;
    return rc == 0;
}

bool TLogFile::Sync(int& err) {
    if (FFd < 0) {
        err = EBADF;
        return false;
    }
    int rc;
    do {
        rc = ::fdatasync(FFd);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) err = errno;
    return rc == 0;
}

bool TLogFile::IsFileAt(const std::string& path) const {
    struct stat open{};
    if (FFd < 0 || ::fstat(FFd, &open) != 0) return true;
    struct stat named{};
    // Only a name that is gone counts; a folder that cannot be read for a
    // moment is no reason to leave a file that is still there.
    if (::stat(path.c_str(), &named) != 0) return errno != ENOENT && errno != ENOTDIR;
    return named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

bool TLogFile::IsPipe() const {
    struct stat st{};
    return FFd >= 0 && ::fstat(FFd, &st) == 0 && S_ISFIFO(st.st_mode);
}

bool TLogFile::Close(int& err) {
    if (FFd < 0) return true;
    const int fd = FFd;
    FFd = -1;
    // The descriptor is gone after close even when it reports an error
    // (EINTR included), so it is never closed twice.
    if (::close(fd) != 0) {
        err = errno;
        return false;
    }
    return true;
}

void TLogFile::Close() {
    int err = 0;
    Close(err);
}

std::vector<std::string> ListFileNames(const std::string& dir, std::string_view prefix, std::string_view suffix) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
    if (d == nullptr) return names;
    while (const dirent* e = ::readdir(d)) {
        const std::string_view name(e->d_name);
        if (name.size() < prefix.size() + suffix.size()) continue;
        if (name.substr(0, prefix.size()) != prefix) continue;
        if (name.substr(name.size() - suffix.size()) != suffix) continue;
        names.emplace_back(name);
    }
    ::closedir(d);
    return names;
}

int64_t FileSize(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return -1;
    return static_cast<int64_t>(st.st_size);
}

bool DeleteFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

namespace {

// Renames `from` in folder `fromDir` to `to` in folder `toDir` (descriptors,
// or AT_FDCWD), never replacing an existing target.
bool RenameNoReplaceAt(int fromDir, const char* from, int toDir, const char* to, int& err) {
    if (::renameat2(fromDir, from, toDir, to, RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) {
        err = errno;
        return false;
    }
    // A file system without the no-replace flag: check, then rename.
    struct stat st{};
    if (::fstatat(toDir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        err = EEXIST;
        return false;
    }
    if (::renameat(fromDir, from, toDir, to) != 0) {
        err = errno;
        return false;
    }
    return true;
}

}  // namespace

bool RenameFile(const std::string& from, const std::string& to, int& err) {
    return RenameNoReplaceAt(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), err);
}

bool TruncateFile(const std::string& path, int64_t size, int& err) {
    if (::truncate(path.c_str(), static_cast<off_t>(size)) != 0) {
        err = errno;
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Beneath a folder

namespace {

std::atomic<bool> gNoOpenat2{false};

// A descriptor that closes itself.
class TFd {
public:
    explicit TFd(int fd = -1) : FFd(fd) {}
    ~TFd() {
        if (FFd >= 0) ::close(FFd);
    }
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
    int Get() const { return FFd; }
    void Reset(int fd) {
        if (FFd >= 0) ::close(FFd);
        FFd = fd;
    }

private:
    int FFd;
};

// Lets the kernel resolve `rest` beneath `dir`: no "..", absolute name or
// link may leave it, magic links (/proc/.../fd/N) are refused. -1 with errno;
// ENOSYS where the kernel has no openat2.
int Openat2Beneath(int dir, const char* rest, int flags, mode_t mode) {
    open_how how{};
    how.flags = static_cast<uint64_t>(flags);
    how.mode = (flags & O_CREAT) != 0 ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    int fd;
    int tries = 0;
    // EAGAIN: a rename elsewhere raced the lookup; the kernel asks to retry.
    do {
        fd = static_cast<int>(::syscall(SYS_openat2, dir, rest, &how, sizeof how));
    } while (fd < 0 && (errno == EINTR || (errno == EAGAIN && ++tries < 16)));
    return fd;
}

// Without openat2: opens the folders of `rest` one by one below `dir`, and
// then the last component, following no symbolic link at all (ELOOP).
int WalkBeneath(int dir, const std::string& rest, int flags, mode_t mode, int& err) {
    std::vector<std::string> parts;
    for (size_t at = 0; at <= rest.size();) {
        size_t end = rest.find('/', at);
        if (end == std::string::npos) end = rest.size();
        const std::string part = rest.substr(at, end - at);
        if (part == "..") {
            err = EXDEV;
            return -1;
        }
        if (!part.empty() && part != ".") parts.push_back(part);
        at = end + 1;
    }
    if (!rest.empty() && rest.front() == '/') {
        err = EXDEV;
        return -1;
    }
    if (parts.empty()) parts.emplace_back(".");
    TFd current;
    int at = dir;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        const int next = ::openat(at, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            err = errno;
            // A link where a folder is expected: refused as a link.
            struct stat st{};
            if (::fstatat(at, parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) err = ELOOP;
            return -1;
        }
        current.Reset(next);
        at = next;
    }
    int fd;
    do {
        fd = ::openat(at, parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        err = errno;
        struct stat st{};
        if (err == ENOTDIR && ::fstatat(at, parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            err = ELOOP;
    }
    return fd;
}

// Opens `rest` ("" or "." for the folder itself) beneath the folder `root`.
int OpenBeneathFd(const std::string& root, const std::string& rest, int flags, mode_t mode, int& err) {
    const TFd rootFd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (rootFd.Get() < 0) {
        err = errno;
        return -1;
    }
    const std::string name = rest.empty() ? std::string(".") : rest;
    if (!gNoOpenat2.load(std::memory_order_relaxed)) {
        const int fd = Openat2Beneath(rootFd.Get(), name.c_str(), flags | O_CLOEXEC, mode);
        if (fd >= 0) return fd;
        if (errno != ENOSYS) {
            err = errno;
            return -1;
        }
        gNoOpenat2.store(true, std::memory_order_relaxed);
    }
    return WalkBeneath(rootFd.Get(), name, flags, mode, err);
}

// The folder part of `rest` and its last component; false when the last
// component names no entry ("", "." or "..").
bool SplitLast(const std::string& rest, std::string& dir, std::string& leaf) {
    const size_t slash = rest.rfind('/');
    dir = slash == std::string::npos ? std::string() : rest.substr(0, slash);
    leaf = slash == std::string::npos ? rest : rest.substr(slash + 1);
    return !leaf.empty() && leaf != "." && leaf != "..";
}

// The folder of `rest`, opened beneath `root` for *at calls, and its last
// component; -1 with `err` on failure.
int OpenParentBeneath(const std::string& root, const std::string& rest, std::string& leaf, int& err) {
    std::string dir;
    if (!SplitLast(rest, dir, leaf)) {
        err = EINVAL;
        return -1;
    }
    return OpenBeneathFd(root, dir, O_PATH | O_DIRECTORY, 0, err);
}

}  // namespace

TLogFile::TOpenResult TLogFile::OpenBeneath(const std::string& root, const std::string& rest, bool create, bool lock,
                                            int& err) {
    Close();
    FFd = OpenBeneathFd(root, rest, O_RDWR | O_APPEND | (create ? O_CREAT : 0), 0644, err);
    if (FFd < 0) return !create && err == ENOENT ? TOpenResult::NotFound : TOpenResult::Failed;
    if (lock && !TryLock(err)) {
        Close();
        return TOpenResult::Failed;
    }
    return TOpenResult::Ok;
}

std::vector<std::string> ListFileNamesBeneath(const std::string& root, const std::string& restDir,
                                              std::string_view prefix, std::string_view suffix) {
    std::vector<std::string> names;
    int err = 0;
    const int fd = OpenBeneathFd(root, restDir, O_RDONLY | O_DIRECTORY, 0, err);
    if (fd < 0) return names;
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
        ::close(fd);
        return names;
    }
    while (const dirent* e = ::readdir(d)) {
        const std::string_view name(e->d_name);
        if (name.size() >= prefix.size() + suffix.size() && name.starts_with(prefix) && name.ends_with(suffix))
            names.emplace_back(name);
    }
    ::closedir(d);
    return names;
}

int64_t FileSizeBeneath(const std::string& root, const std::string& rest) {
    std::string leaf;
    int err = 0;
    const TFd dir(OpenParentBeneath(root, rest, leaf, err));
    struct stat st{};
    if (dir.Get() < 0 || ::fstatat(dir.Get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    return static_cast<int64_t>(st.st_size);
}

bool DeleteFileBeneath(const std::string& root, const std::string& rest) {
    std::string leaf;
    int err = 0;
    const TFd dir(OpenParentBeneath(root, rest, leaf, err));
    return dir.Get() >= 0 && ::unlinkat(dir.Get(), leaf.c_str(), 0) == 0;
}

bool RenameFileBeneath(const std::string& root, const std::string& from, const std::string& to, int& err) {
    std::string fromLeaf, toLeaf;
    const TFd fromDir(OpenParentBeneath(root, from, fromLeaf, err));
    if (fromDir.Get() < 0) return false;
    const TFd toDir(OpenParentBeneath(root, to, toLeaf, err));
    if (toDir.Get() < 0) return false;
    return RenameNoReplaceAt(fromDir.Get(), fromLeaf.c_str(), toDir.Get(), toLeaf.c_str(), err);
}

bool TruncateFileBeneath(const std::string& root, const std::string& rest, int64_t size, int& err) {
    const TFd fd(OpenBeneathFd(root, rest, O_WRONLY, 0, err));
    if (fd.Get() < 0) return false;
    if (::ftruncate(fd.Get(), static_cast<off_t>(size)) != 0) {
        err = errno;
        return false;
    }
    return true;
}

void SetBeneathWithoutOpenat2ForTesting(bool on) { gNoOpenat2.store(on, std::memory_order_relaxed); }

}  // namespace vt::os
