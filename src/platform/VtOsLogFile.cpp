#include "platform/VtOsLogFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>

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

bool TLogFile::IsFileAt(const std::string& path) const {
    struct stat open{};
    if (FFd < 0 || ::fstat(FFd, &open) != 0) return true;
    struct stat named{};
    // Only a name that is gone counts; a folder that cannot be read for a
    // moment is no reason to leave a file that is still there.
    if (::stat(path.c_str(), &named) != 0) return errno != ENOENT && errno != ENOTDIR;
    return named.st_dev == open.st_dev && named.st_ino == open.st_ino;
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

bool RenameFile(const std::string& from, const std::string& to, int& err) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) {
        err = errno;
        return false;
    }
    // A file system without the no-replace flag: check, then rename.
    struct stat st{};
    if (::lstat(to.c_str(), &st) == 0) {
        err = EEXIST;
        return false;
    }
    if (::rename(from.c_str(), to.c_str()) != 0) {
        err = errno;
        return false;
    }
    return true;
}

bool TruncateFile(const std::string& path, int64_t size, int& err) {
    if (::truncate(path.c_str(), static_cast<off_t>(size)) != 0) {
        err = errno;
        return false;
    }
    return true;
}

}  // namespace vt::os
