#pragma once
// The platform layer: every operating-system call of the dispatcher goes
// through these functions, so that another platform supplies the same layer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vt::os {

// Environment
std::optional<std::string> GetEnv(const char* name);
void SetEnv(const char* name, const std::string& value);
void UnsetEnv(const char* name);

// Process and machine
std::string ExecutablePath();     // absolute path of the running program, "" when unknown
std::string HostName();           // the machine's host name, "" on failure
std::string EffectiveUserName();  // name of the effective user, "" on failure
uint32_t EffectiveUid();
uint32_t CurrentProcessId();
// Gives memory that the allocator keeps free (in every thread's arena) back to
// the system. Costs time in proportion to the heap: call it after a peak,
// not routinely.
void ReturnFreeMemory();

// Folders and files
bool DirectoryExists(const std::string& path);
bool FileExists(const std::string& path);  // a regular file (after links)
// For tests only: opens the FIFO at `path` for writing, which waits until
// some process opens it for reading, and closes it again. False when it
// cannot be opened.
bool WaitForFifoReader(const std::string& path);
// Creates the folder and its missing parents; true when it exists afterwards.
bool CreateDirectories(const std::string& path);

enum class TReadResult { Ok, NotFound, Failed };
// Reads a whole file into `out`. On failure `error` tells why.
TReadResult ReadWholeFile(const std::string& path, std::string& out, std::string& error);

// What tells one version of a file from the next: a file rewritten in place or
// replaced by another differs in at least one field.
struct TFileStamp {
    uint64_t Device = 0, Inode = 0, Size = 0;
    int64_t ModifiedNs = 0;
    bool operator==(const TFileStamp&) const = default;
};
// nullopt when there is no file at the path (or it cannot be looked at).
std::optional<TFileStamp> FileStamp(const std::string& path);

// A file opened for reading only, read from where the last read ended; or
// standard input. Its stamp comes from the open file itself, so a name that
// was moved or removed since the open does not change what it reports.
class TReadOnlyFile {
public:
    TReadOnlyFile() = default;
    ~TReadOnlyFile();
    TReadOnlyFile(const TReadOnlyFile&) = delete;
    TReadOnlyFile& operator=(const TReadOnlyFile&) = delete;

    // Opens `path`; false with `err` (the errno) on failure.
    bool Open(const std::string& path, int& err);
    // Reads standard input from now on (never closed here).
    void UseStdin();
    // Up to `size` bytes; 0 at the end, -1 with `err` on failure.
    int64_t Read(void* data, size_t size, int& err);
    // Moves to `offset` from the start.
    bool Seek(uint64_t offset);
    // Device, inode, size and modification time of the open file.
    std::optional<TFileStamp> Stamp() const;
    bool IsOpen() const { return FFd >= 0; }
    void Close();

private:
    int FFd = -1;
    bool FOwned = false;
};

// Replaces the file's content in one step: the data goes to a temporary file
// in the same folder, is flushed to disk, and is renamed over the old file, so
// a crash or a full disk leaves either the old or the new content. The new
// file keeps the old file's permission bits, or gets `createMode` when there
// was none; `forceMode` overrides both. Returns the stamp of the new file.
// Throws EVtFileError on failure.
TFileStamp WriteFileAtomic(const std::string& path, std::string_view data, unsigned createMode = 0644,
                           std::optional<unsigned> forceMode = std::nullopt);

// Creates the file with `data` unless something is at the path already. The
// whole content appears at once (written aside, then linked into place), so
// no reader ever sees a part of it and an existing file is never touched.
enum class TCreateResult { Created, Exists, Failed };
TCreateResult CreateFileWhole(const std::string& path, std::string_view data, unsigned mode = 0644);

// Opens an existing file for writing, or creates it empty; closes it at once.
// True when that worked: the process may change the file.
bool OpenForWriteOrCreate(const std::string& path);

// The text of an errno value.
std::string ErrorText(int err);

}  // namespace vt::os

namespace vt::os {

// Makes sure `path` is a folder owned by the effective user with mode 0700,
// creating it so when missing. Returns "" when that holds, else the reason.
std::string EnsurePrivateFolder(const std::string& path);

}  // namespace vt::os

namespace vt::os {

// Anything at that path, a socket or a dangling link included.
bool PathExists(const std::string& path);
// Removes a file (not a folder); true when it is gone afterwards.
bool RemoveFile(const std::string& path);
// Gives a file the group of its folder and read and write permission for
// owner and group only (mode 0660), so that the folder's group can connect
// to a socket made there. Returns "" when done, else the reason.
std::string ShareWithFolderGroup(const std::string& path);
// Sets a socket file's mode whatever the umask: 0660 with its folder's group
// when the folder has the set-group-ID bit (a folder shared with a group, as
// the system service's), else 0600. Returns "" when done, else the reason.
std::string RestrictLocalSocket(const std::string& path);

}  // namespace vt::os
