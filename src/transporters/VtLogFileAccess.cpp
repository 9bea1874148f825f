/*
 * Sends each log-file operation to the place the host gives for that exact name. PlaceOf asks the
 * host. An empty Root means the plain os:: call on the full name, a non-empty Root means the os::
 * "Beneath" call with Root and Rest, and no place means the name is refused. Refusals come back as
 * EXDEV, an empty list, -1 or false; only OpenLogFile also writes them to the dispatcher log.
 */
#include "transporters/VtLogFileAccess.h"

#include <cerrno>
#include <optional>

#include "base/VtFormat.h"
#include "core/VtDispatcherGlobal.h"
#include "core/VtLogTexts.h"

namespace vt {

namespace {

std::optional<TVtLogFilePlace> PlaceOf(const std::string& name) {
    IVtDispatcherHost* host = VtHost();
    // Without a host every name gets an empty place, so each operation acts on the name as given.
    if (host == nullptr) return TVtLogFilePlace{};
    return host->LogFilePlace(name);
}

// A refusal by the kernel to leave the folder.
bool LeavesTheFolder(int err) { return err == EXDEV || err == ELOOP; }

}  // namespace

TVtLogFileOpen OpenLogFile(os::TLogFile& file, const std::string& name, bool create, bool lock, int& err) {
    using R = os::TLogFile::TOpenResult;
    const std::optional<TVtLogFilePlace> place = PlaceOf(name);
    R result;
    // A refused name closes the file object and sets EXDEV, then falls through the switch to the
    // NotAllowed report below.
    if (!place) {
        file.Close();
        result = R::Failed;
        err = EXDEV;
    } else if (place->Root.empty()) {
        // Creating where any place is allowed returns at once, so its failure is plain Failed and
        // never NotAllowed.
        if (create) return file.Create(name, lock, err) ? TVtLogFileOpen::Ok : TVtLogFileOpen::Failed;
        result = file.OpenExisting(name, lock, err);
    } else {
        result = file.OpenBeneath(place->Root, place->Rest, create, lock, err);
    }
    switch (result) {
        case R::Ok:
            return TVtLogFileOpen::Ok;
        case R::NotFound:
            return TVtLogFileOpen::NotFound;
        case R::Failed:
            break;
    }
    // Only the Beneath open can give EXDEV or ELOOP as a refusal to leave Root; the same codes
    // from an unrestricted open stay Failed.
    if (!place || (!place->Root.empty() && LeavesTheFolder(err))) {
        VtLog(lmError, VtFormat(texts::LogFileNotAllowed, name));
        return TVtLogFileOpen::NotAllowed;
    }
    return TVtLogFileOpen::Failed;
}

std::vector<std::string> ListLogFileNames(const std::string& dir, std::string_view prefix, std::string_view suffix) {
    // The place of a name in the folder tells where the folder may be read.
    const std::optional<TVtLogFilePlace> place = PlaceOf((dir.empty() ? std::string() : dir + "/") + std::string(prefix));
    if (!place) return {};
    if (place->Root.empty()) return os::ListFileNames(dir, prefix, suffix);
    // The folder part of Rest is listed beneath Root: a Rest of "app/x_" lists "app", and a Rest
    // of "x_" lists Root itself.
    const size_t slash = place->Rest.rfind('/');
    return os::ListFileNamesBeneath(place->Root, slash == std::string::npos ? std::string() : place->Rest.substr(0, slash),
                                    prefix, suffix);
}

int64_t LogFileSize(const std::string& path) {
    const std::optional<TVtLogFilePlace> place = PlaceOf(path);
    if (!place) return -1;
    return place->Root.empty() ? os::FileSize(path) : os::FileSizeBeneath(place->Root, place->Rest);
}

bool DeleteLogFile(const std::string& path) {
    const std::optional<TVtLogFilePlace> place = PlaceOf(path);
    if (!place) return false;
    return place->Root.empty() ? os::DeleteFile(path) : os::DeleteFileBeneath(place->Root, place->Rest);
}

bool RenameLogFile(const std::string& from, const std::string& to, int& err) {
    const std::optional<TVtLogFilePlace> a = PlaceOf(from);
    const std::optional<TVtLogFilePlace> b = PlaceOf(to);
    // Both names need the same Root, an empty one included; a rename across roots is refused with
    // EXDEV before any system call.
    if (!a || !b || a->Root != b->Root) {
        err = EXDEV;
        return false;
    }
    return a->Root.empty() ? os::RenameFile(from, to, err) : os::RenameFileBeneath(a->Root, a->Rest, b->Rest, err);
}

bool TruncateLogFile(const std::string& path, int64_t size, int& err) {
    const std::optional<TVtLogFilePlace> place = PlaceOf(path);
    if (!place) {
        err = EXDEV;
        return false;
    }
    return place->Root.empty() ? os::TruncateFile(path, size, err)
                               : os::TruncateFileBeneath(place->Root, place->Rest, size, err);
}

}  // namespace vt
