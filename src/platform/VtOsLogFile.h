#pragma once
// Files for the log-file destination: a file that records are appended to,
// with an advisory write lock so that other processes may read the file but
// not write it while a record is written, and the few directory operations
// that size rotation needs.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vt::os {

class TLogFile {
public:
    enum class TOpenResult { Ok, NotFound, Failed };

    TLogFile() = default;
    ~TLogFile();
    TLogFile(const TLogFile&) = delete;
    TLogFile& operator=(const TLogFile&) = delete;

    // Files are opened for appending: every write goes to the end of the file
    // as it is at that moment, whoever else has written meanwhile.
    //
    // Opens an existing file for reading and writing. With `lock`, also takes
    // the exclusive advisory lock without waiting; when another writer holds
    // it the open fails (EWOULDBLOCK) and nothing stays open. NotFound only
    // when the name does not exist (ENOENT); `err` is the errno otherwise.
    TOpenResult OpenExisting(const std::string& path, bool lock, int& err);
    // Creates the file (an existing one is opened, never truncated), optionally
    // locked as above.
    bool Create(const std::string& path, bool lock, int& err);

    // Takes the exclusive advisory lock without waiting.
    bool TryLock(int& err);
    void Unlock();

    // Moves to the end of the file; returns the new offset (the file's size),
    // or -1 with `err`.
    int64_t SeekToEnd(int& err);
    // Writes the bytes with one write call; only an interrupted or short write
    // is continued. Returns how many bytes reached the file.
    size_t Write(const void* data, size_t size, int& err);
    // The file's size, or -1 with `err`.
    int64_t Size(int& err) const;
    // Cuts the open file to `size` bytes; false with `err` on failure.
    bool Truncate(int64_t size, int& err);
    // Flushes what was written to the file to the disk; false with `err`.
    bool Sync(int& err);
    // Whether `path` still names this open file (same device and inode).
    // False when the name is gone or now names another file; true when the
    // open file itself cannot be examined (nothing better to go on).
    bool IsFileAt(const std::string& path) const;
    // Whether the open file is a pipe (a FIFO): it has no end to append at,
    // and what is written waits for a reader that may never come.
    bool IsPipe() const;

    bool IsOpen() const { return FFd >= 0; }
    // Opens (with `create`: creates when missing) the file `rest` beneath the
    // folder `root`, as OpenExisting and Create do, but confined to that
    // folder (see "Beneath a folder" below).
    TOpenResult OpenBeneath(const std::string& root, const std::string& rest, bool create, bool lock, int& err);

    // Closes the file (releasing the lock). False with `err` when the close
    // reported an error; the file is closed either way.
    bool Close(int& err);
    void Close();

private:
    int FFd = -1;
};

// For tests: a write fault that stands in for a full disk. While set, the
// writes of every TLogFile together let `Budget` more bytes reach their files
// (written for real, so a record can be torn) and then fail with `Err`.
struct TLogFileWriteFault {
    int64_t Budget = 0;
    int Err = 0;
};
void SetLogFileWriteFaultForTesting(std::optional<TLogFileWriteFault> fault);

// Names of the entries of folder `dir` ("" means the current folder) that
// begin with `prefix` and end with `suffix`, in no particular order. Empty
// when the folder cannot be read.
std::vector<std::string> ListFileNames(const std::string& dir, std::string_view prefix, std::string_view suffix);

// Size in bytes of the file at `path`, or -1 when it cannot be had.
int64_t FileSize(const std::string& path);

// Removes a file; false when it could not be removed.
bool DeleteFile(const std::string& path);

// Renames a file. An existing target is never replaced: the rename fails
// (EEXIST) instead. False with `err` on failure.
bool RenameFile(const std::string& from, const std::string& to, int& err);

// Cuts the file at `path` to `size` bytes; false with `err` on failure.
bool TruncateFile(const std::string& path, int64_t size, int& err);

// ---------------------------------------------------------------------------
// Beneath a folder
//
// The same operations for a name `rest` relative to the folder `root` (an
// absolute folder whose own links are resolved), never reaching outside it:
// ".." and absolute names cannot climb above it, and no symbolic link is
// followed out of it, not even one that appears while the name is looked up
// (EXDEV, or ELOOP). The kernel resolves the name beneath the folder
// (openat2 with RESOLVE_BENEATH); where it cannot, each folder of the name is
// opened in turn and no symbolic link is followed at all. Renaming, removing
// and measuring act on the entry itself, never on what a link points to.

std::vector<std::string> ListFileNamesBeneath(const std::string& root, const std::string& restDir,
                                              std::string_view prefix, std::string_view suffix);
int64_t FileSizeBeneath(const std::string& root, const std::string& rest);
bool DeleteFileBeneath(const std::string& root, const std::string& rest);
bool RenameFileBeneath(const std::string& root, const std::string& from, const std::string& to, int& err);
bool TruncateFileBeneath(const std::string& root, const std::string& rest, int64_t size, int& err);

// Tests: with true, behave as on a kernel without openat2.
void SetBeneathWithoutOpenat2ForTesting(bool on);

}  // namespace vt::os
