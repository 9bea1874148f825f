/*
 * Linux versions of the platform layer's calls over POSIX and glibc, most of them turning errno
 * into a return value, an optional, a text or a thrown EVtFileError. Both whole-file writers put
 * the data in a hidden temporary made by mkostemp in the target's folder and then rename or link
 * it into place, so the path only ever shows a complete file. StampOf gives FileStamp,
 * TReadOnlyFile::Stamp and WriteFileAtomic the same fields. TReadOnlyFile holds one descriptor and
 * a flag telling whether Close must close it.
 */
#include "platform/VtOs.h"

#include <fcntl.h>
#include <malloc.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/VtErrors.h"

namespace vt::os {

std::optional<std::string> GetEnv(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

void SetEnv(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

void UnsetEnv(const char* name) { ::unsetenv(name); }

std::string ExecutablePath() {
    std::vector<char> buf(4096);
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0) return {};
    return std::string(buf.data(), static_cast<size_t>(n));
}

std::string HostName() {
    char buf[256] = {};
    // The buffer starts zeroed and one byte is held back, so the text always ends in a zero even
    // when the name fills the rest.
    if (::gethostname(buf, sizeof buf - 1) != 0) return {};
    return std::string(buf);
}

std::string EffectiveUserName() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when the system sets no limit, and 16384 bytes are used then.
    if (size <= 0) size = 16384;
    std::vector<char> buf(static_cast<size_t>(size));
    passwd pw{};
    passwd* result = nullptr;
    // getpwuid_r returns 0 with a null result when the user has no entry; that gives "" just as an
    // error does.
    if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &result) != 0 || result == nullptr) return {};
    return std::string(pw.pw_name);
}

uint32_t EffectiveUid() { return static_cast<uint32_t>(::geteuid()); }

uint32_t CurrentProcessId() { return static_cast<uint32_t>(::getpid()); }

void ReturnFreeMemory() { ::malloc_trim(0); }

bool DirectoryExists(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool FileExists(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool WaitForFifoReader(const std::string& path) {
    int fd;
    // Opening a FIFO for writing blocks until a reader opens it; an interrupted open is tried
    // again.
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

bool CreateDirectories(const std::string& path) {
    if (path.empty()) return false;
    if (DirectoryExists(path)) return true;
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const size_t slash = p.rfind('/');
    // Parents are made first, from the top down; slash > 0 stops the recursion at an absolute
    // path's root.
    if (slash != std::string::npos && slash > 0) CreateDirectories(p.substr(0, slash));
    // Another thread or process may create it at the same time: that is fine.
    if (::mkdir(p.c_str(), 0777) != 0 && errno != EEXIST) return false;
    // The final check turns an existing non-folder at the path into a failure, even though mkdir
    // reported only EEXIST.
    return DirectoryExists(p);
}

std::string ErrorText(int err) {
    char buf[256];
    // GNU strerror_r returns the text, which may or may not be in buf.
    return std::string(::strerror_r(err, buf, sizeof buf));
}

TReadResult ReadWholeFile(const std::string& path, std::string& out, std::string& error) {
    out.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // A missing file is not an error, and `error` keeps whatever it held before.
        if (errno == ENOENT) return TReadResult::NotFound;
        error = ErrorText(errno);
        return TReadResult::Failed;
    }
    // Read in 64 KiB pieces, each appended to `out`, until read returns 0; an interrupted read is
    // tried again.
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            // ErrorText reads errno before close runs, so close cannot change the reported reason.
            error = ErrorText(errno);
            ::close(fd);
            return TReadResult::Failed;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return TReadResult::Ok;
}

namespace {

bool WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        // write may take fewer bytes than it was given; the rest goes on the next pass, and any
        // error other than EINTR ends with false.
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

}  // namespace

namespace {
TFileStamp StampOf(const struct stat& st) {
    // The modification time is in nanoseconds: 2 s and 500 ns give 2000000500.
    return TFileStamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                      static_cast<uint64_t>(st.st_size),
                      static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}
}  // namespace

std::optional<TFileStamp> FileStamp(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return StampOf(st);
}

TReadOnlyFile::~TReadOnlyFile() { Close(); }

bool TReadOnlyFile::Open(const std::string& path, int& err) {
    // A descriptor held from before is closed first, so one object can be opened again and again.
    Close();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        err = errno;
        return false;
    }
    FFd = fd;
    FOwned = true;
    return true;
}

void TReadOnlyFile::UseStdin() {
    Close();
    FFd = STDIN_FILENO;
    // FOwned false keeps Close from ever closing standard input.
    FOwned = false;
}

int64_t TReadOnlyFile::Read(void* data, size_t size, int& err) {
    for (;;) {
        const ssize_t n = ::read(FFd, data, size);
        if (n >= 0) return static_cast<int64_t>(n);
        if (errno == EINTR) continue;
        err = errno;
        return -1;
    }
}

bool TReadOnlyFile::Seek(uint64_t offset) {
    // True only when lseek lands exactly at `offset`; on a pipe lseek fails, and the result is
    // false.
    return ::lseek(FFd, static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(offset);
}

std::optional<TFileStamp> TReadOnlyFile::Stamp() const {
    struct stat st{};
    // A closed object has no stamp and gives nullopt.
    if (FFd < 0 || ::fstat(FFd, &st) != 0) return std::nullopt;
    return StampOf(st);
}

void TReadOnlyFile::Close() {
    if (FFd >= 0 && FOwned) ::close(FFd);
    FFd = -1;
    FOwned = false;
}

TFileStamp WriteFileAtomic(const std::string& path, std::string_view data, unsigned createMode,
                           std::optional<unsigned> forceMode) {
    const size_t slash = path.rfind('/');
    // The folder is what comes before the last slash: "/x" gives "/", "x" gives ".", and "a/b"
    // gives "a".
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);

    mode_t mode = static_cast<mode_t>(createMode);
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
    if (forceMode) mode = static_cast<mode_t>(*forceMode);

    // A hidden name beside the target keeps the rename within one file system; mkostemp replaces
    // the six X characters.
    std::string tmp = dir + "/." + name + ".XXXXXX";
    const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) throw EVtFileError("Cannot create a temporary file for " + path + ": " + ErrorText(errno));

    // errno is saved first because close and unlink may change it; the lambda always throws, so no
    // step after a failed one runs.
    const auto fail = [&](const char* what) {
        const int err = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        throw EVtFileError(std::string("Cannot ") + what + " " + path + ": " + ErrorText(err));
    };
    // fchmod sets the mode exactly, whatever the 0600 file that mkostemp made and whatever the
    // umask.
    if (::fchmod(fd, mode) != 0) fail("set the permissions of");
    if (!WriteAll(fd, data)) fail("write");
    if (::fsync(fd) != 0) fail("flush");
    // Taken from the new file itself: a look at the path after the rename
    // could already see someone else's file.
    struct stat written{};
    if (::fstat(fd, &written) != 0) fail("look at");
    // A failed close is handled on its own, because `fail` would close the descriptor a second
    // time.
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        throw EVtFileError("Cannot write " + path + ": " + ErrorText(err));
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        throw EVtFileError("Cannot replace " + path + ": " + ErrorText(err));
    }
    // Make the rename itself durable.
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A folder that cannot be opened or flushed does not fail the call, since the new content is
    // already in place.
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return StampOf(written);
}

TCreateResult CreateFileWhole(const std::string& path, std::string_view data, unsigned mode) {
    // PathExists uses lstat, so a dangling link or a socket at the path counts as taken.
    if (PathExists(path)) return TCreateResult::Exists;
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string tmp = dir + "/." + name + ".XXXXXX";
    const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return TCreateResult::Failed;
    bool ok = ::fchmod(fd, static_cast<mode_t>(mode)) == 0 && WriteAll(fd, data) && ::fsync(fd) == 0;
    // close comes first in the expression, so it runs even when an earlier step already failed.
    ok = ::close(fd) == 0 && ok;
    TCreateResult result = TCreateResult::Failed;
    if (ok) {
        // link, unlike rename, refuses a path that is taken by now.
        if (::link(tmp.c_str(), path.c_str()) == 0) {
            result = TCreateResult::Created;
        } else if (errno == EEXIST) {
            result = TCreateResult::Exists;
        } else if (errno == EPERM || errno == EOPNOTSUPP) {
            // A file system without hard links: exclusive creation instead,
            // removed again when the content does not go in whole.
            const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
            if (out < 0) {
                // Any other open error leaves the result Failed.
                if (errno == EEXIST) result = TCreateResult::Exists;
            } else {
                const bool written = WriteAll(out, data);
                if (::close(out) == 0 && written) {
                    result = TCreateResult::Created;
                } else {
                    ::unlink(path.c_str());
                }
            }
        }
    }
    ::unlink(tmp.c_str());
    // The temporary name is removed in every case; after a successful link the content stays
    // reachable through `path`.
    return result;
}

bool OpenForWriteOrCreate(const std::string& path) {
    // 0644, reduced by the umask, applies only when the file is created; an existing file keeps
    // its mode and its content.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

}  // namespace vt::os

namespace vt::os {

std::string EnsurePrivateFolder(const std::string& path) {
    // mkdir's 0700 can only lose bits to the umask; a folder that already exists is checked but
    // never changed.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return ErrorText(errno);
    struct stat st{};
    // lstat, not stat: a symbolic link to a folder is reported as not a folder.
    if (::lstat(path.c_str(), &st) != 0) return ErrorText(errno);
    if (!S_ISDIR(st.st_mode)) return "not a folder";
    if (st.st_uid != ::geteuid()) return "not owned by this user";
    if ((st.st_mode & 07777) != 0700) return "its mode is not 0700";
    return {};
}

}  // namespace vt::os

namespace vt::os {

bool PathExists(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

// A file that was already absent counts as removed.
bool RemoveFile(const std::string& path) { return ::unlink(path.c_str()) == 0 || errno == ENOENT; }

std::string ShareWithFolderGroup(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    struct stat st{};
    if (::stat(folder.c_str(), &st) != 0) return ErrorText(errno);
    // Only a group the user belongs to can be given; a folder with the
    // set-group-ID bit has given it already.
    if (::lchown(path.c_str(), static_cast<uid_t>(-1), st.st_gid) != 0) return ErrorText(errno);
    if (::chmod(path.c_str(), 0660) != 0) return ErrorText(errno);
    return {};
}

std::string RestrictLocalSocket(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    struct stat st{};
    if (::stat(folder.c_str(), &st) != 0) return ErrorText(errno);
    // A set-group-ID folder has already passed its group to the socket, so the shared mode is
    // used.
    if ((st.st_mode & S_ISGID) != 0) return ShareWithFolderGroup(path);
    if (::chmod(path.c_str(), 0600) != 0) return ErrorText(errno);
    return {};
}

}  // namespace vt::os
