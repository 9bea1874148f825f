#pragma once
// The file work under the File destination: opening a log file for appending
// (creating it in an existing folder, trying again while another writer
// holds it), the write lock, writing, the size, and setting aside a file
// that a write left incomplete. Failures are reported to the dispatcher log
// here; the destination decides which file to write, when, and what.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/VtOsLogFile.h"

namespace vt {

// Log file names: the extension is that of the final path component.
std::string LogFileNameWithoutExtension(std::string_view path);
// The name with its extension replaced by `ext` (".vtl", "_Incomplete.vtl").
std::string ChangeLogFileExtension(std::string_view path, std::string_view ext);
// The folder of a file name: "" when the name has none, "/" for the root.
std::string LogFileFolder(std::string_view name);

class TVtLogFileWriter {
public:
    // Opens `name` for appending, creating it when it does not exist; with
    // `lock`, also takes the write lock. A file is only created in a folder
    // that exists. A file that exists but cannot be opened (mostly another
    // writer holding the lock) is tried 5 times. Failures are reported; false
    // then, and nothing is open.
    bool Open(const std::string& name, bool lock);
    bool IsOpen() const { return FFile.IsOpen(); }
    // The file opened last (or tried).
    const std::string& FileName() const { return FFileName; }
    void Close();

    // Takes the write lock of the open file, trying 5 times as Open does.
    bool Lock();
    void Unlock() { FFile.Unlock(); }
    // Moves to the end of the file; its size, or -1.
    int64_t SeekToEnd();

    // Appends the bytes with one write call (the file is open for appending,
    // so they land at its end without a seek). Returns how many reached the
    // file; when that is fewer, call WriteFailed.
    size_t Write(std::string_view bytes);
    // After a write that did not take all bytes: the file ends in
    // `partialBytes` bytes of an incomplete record. Reports it, closes the
    // file and sets it aside as "<name>_Incomplete.vtl", so that writing goes
    // on in a new file; when it cannot be set aside, cuts the partial bytes
    // off so the records after them can still be read.
    void WriteFailed(size_t partialBytes);

private:
    void SetAside(int64_t keepBytes);

    os::TLogFile FFile;
    std::string FFileName;
};

}  // namespace vt
