#pragma once
// An ini file held in memory, read and written whole.
//
// Reading: UTF-8, a byte-order mark at the start is accepted and bad byte
// sequences become U+FFFD. Lines end at CRLF, LF or CR. Every line is stripped
// of blanks (characters up to U+0020) at both ends; empty lines and lines that
// begin with ";" are skipped; "[name]" opens a section (name stripped); lines
// before the first section are ignored. Every other line is an entry: the
// blanks around its first "=" are removed. A line without "=" has no key; it is
// kept as it stood, so that SectionLines lists a section unchanged, but no key
// lookup ever finds it. A section that appears twice continues the first one.
//
// Section and key names are compared ignoring letter case (SameTextCI: ASCII
// and Latin-1). When a key occurs twice in a section the first occurrence is
// the one read and written. Sections are found through a hash table of their
// folded names, and the keys of a long section through one of its own, so
// reading, looking up, writing and erasing cost the same with a hundred
// thousand sections as with ten.
//
// Writing: UTF-8 with the byte-order mark EF BB BF and CRLF line ends; each
// section is "[name]", its lines, then an empty line. The file is replaced in
// one step (temporary file, flush, rename), so a crash or a full disk leaves
// either the old or the new content, never a part.
//
// Entries that would change the file's structure when written, or whose
// section name would read back as another name, are refused with EVtIniError
// before anything changes: a line break (CR or LF) in a section name, key or
// value; blanks at either end of a section name; "=" in a key, or a key that
// begins (after blanks) with "[" or ";". Otherwise a text taken from a message
// could add sections or keys of its own. Any other section name ("]", "[",
// ";", "=" and quotes included) is written as it is and reads back the same.

#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/VtOs.h"

namespace vt {

class TVtIniFile {
public:
    // An empty ini without a file: fill it with SetText, read it with GetText.
    TVtIniFile() = default;
    // Reads the file; a missing file gives an empty ini. Throws EVtFileError
    // when the file exists but cannot be read.
    explicit TVtIniFile(std::string fileName);
    TVtIniFile(const TVtIniFile& other);
    TVtIniFile& operator=(const TVtIniFile& other);
    TVtIniFile(TVtIniFile&&) noexcept = default;
    TVtIniFile& operator=(TVtIniFile&&) noexcept = default;

    const std::string& FileName() const { return FFileName; }

    // Reads the file again, dropping every unsaved change. On a read error
    // (EVtFileError) the content stays as it was.
    void Load();
    // Writes the whole content to the file in one step. The file keeps its
    // permission bits (0644 for a new one) unless `forceMode` is given.
    // Throws EVtFileError; the old file is then unchanged. Returns the stamp
    // of the file written.
    os::TFileStamp UpdateFile(std::optional<unsigned> forceMode = std::nullopt) const;

    // The content as the bytes of a file, and back.
    void SetText(std::string_view bytes);
    std::string GetText() const;

    void Clear();

    // Section names in file order.
    std::vector<std::string> Sections() const;
    bool SectionExists(std::string_view section) const;
    bool ValueExists(std::string_view section, std::string_view key) const;
    // The keys of a section in file order, each once (as first spelled); lines
    // without "=" have no key and are not listed.
    std::vector<std::string> SectionKeys(std::string_view section) const;
    // The lines of a section in file order, "key=value" as stored.
    std::vector<std::string> SectionLines(std::string_view section) const;
    // The line numbers (from 1) in the text last read, parallel to
    // SectionLines; 0 for a line written since.
    std::vector<int> SectionLineNumbers(std::string_view section) const;
    // The line number of the key's first occurrence (the one read); 0 when
    // the key is missing or was written since.
    int KeyLineNumber(std::string_view section, std::string_view key) const;
    // The line number of the section's first "[name]" line in the text last
    // read; 0 when the section is missing or was added since.
    int SectionLineNumber(std::string_view section) const;

    std::string ReadString(std::string_view section, std::string_view key, std::string_view def) const;
    // Integer text (decimal with optional sign, hexadecimal after "$", "x" or
    // "0x"); `def` for a missing key or a value that is not such a number.
    int32_t ReadInteger(std::string_view section, std::string_view key, int32_t def) const;
    // Read as an integer, non-zero meaning true.
    bool ReadBool(std::string_view section, std::string_view key, bool def) const;

    // Sets the first occurrence of the key, or appends the key to the section
    // (appending the section when it is new). Throws EVtIniError for an entry
    // that would change the file's structure; nothing changes then.
    void WriteString(std::string_view section, std::string_view key, std::string_view value);
    void WriteInteger(std::string_view section, std::string_view key, int32_t value);
    void WriteBool(std::string_view section, std::string_view key, bool value);  // "1" / "0"

    // Removes every occurrence of the key from the section; the section stays.
    void DeleteKey(std::string_view section, std::string_view key);
    void EraseSection(std::string_view section);

private:
    struct TEntry {
        std::string Key;    // empty and unused when !HasSeparator
        std::string Value;  // the whole line when !HasSeparator
        bool HasSeparator = true;
        int LineNo = 0;  // in the text last read; 0 when written since
        std::string Line() const { return HasSeparator ? Key + "=" + Value : Value; }
    };
    struct TSection {
        std::string Name;
        std::vector<TEntry> Entries;
        // Folded key -> index of its first occurrence in Entries. Kept only
        // while the section is longer than a short scan.
        std::unordered_map<std::string, size_t> KeyIndex;
        int LineNo = 0;  // of its first "[name]" line in the text last read

        void Append(TEntry e);
        void RebuildKeyIndex();
        // Index of the key's first occurrence, or -1.
        std::ptrdiff_t Find(std::string_view key) const;
    };
    using TSections = std::list<TSection>;
    using TSectionIndex = std::unordered_map<std::string, TSections::iterator>;

    TSection* FindSection(std::string_view section);
    const TSection* FindSection(std::string_view section) const;
    static const TEntry* FindEntry(const TSection& s, std::string_view key);
    // The section, appended at the end when it is new.
    static TSection& OpenSection(TSections& sections, TSectionIndex& index, std::string_view name);
    void RebuildIndex();
    void CheckEntry(std::string_view section, std::string_view key, std::string_view value) const;

    std::string FFileName;
    // In file order; list nodes stay put, so the index can point at them.
    TSections FSections;
    // Folded section name -> its section.
    TSectionIndex FIndex;
};

}  // namespace vt
