/*
 * Makes private folders and flushes folder entries, each through a descriptor opened on the folder
 * itself. Failures come back as an error text or an errno.
 */
#include "platform/VtOsSpoolFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/VtOs.h"

namespace vt::os {

std::string MakePrivateFolder(const std::string& path) {
    // An existing path goes on to the checks below, which refuse anything but this user's folder.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return ErrorText(errno);
    // The checks and the change of mode go through one descriptor, so that
    // the name cannot be swapped for a link in between.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        if (err == ELOOP) return "a symbolic link";
        if (err == ENOTDIR) return "not a folder";
        return ErrorText(err);
    }
    std::string result;
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        result = ErrorText(errno);
    } else if (st.st_uid != ::geteuid()) {
        result = "not owned by this user";
    } else if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
        result = ErrorText(errno);
    }
    ::close(fd);
    return result;
}

bool SyncFolder(const std::string& path, int& err) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        err = errno;
        return false;
    }
    int rc;
    // An fsync interrupted by a signal is retried rather than reported.
    do {
        rc = ::fsync(fd);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) err = errno;
    ::close(fd);
    return rc == 0;
}

}  // namespace vt::os
