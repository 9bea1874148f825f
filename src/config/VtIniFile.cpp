/*
 * Parses ini text into a list of sections, each a vector of entries, and serializes it back.
 * FIndex maps each folded section name to its list node, and each section longer than
 * kKeyScanLimit entries keeps a KeyIndex from folded key to entry position; the methods that add
 * or remove sections or entries keep these maps in step. Writes pass CheckEntry first, so refused
 * text never reaches the maps, and UpdateFile stores whatever GetText produces.
 */
#include "config/VtIniFile.h"

#include <unordered_set>
#include <utility>

#include "base/VtErrors.h"
#include "base/VtIntText.h"
#include "base/VtText.h"
#include "platform/VtOs.h"

namespace vt {
namespace {

// Skipped at the start of text that is read and put at the start of every text written.
constexpr std::string_view kBom = "\xEF\xBB\xBF";
// Sections up to this many lines are searched line by line; longer ones
// (a long "Categories" list) through their key index.
constexpr size_t kKeyScanLimit = 8;

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// A name quoted for an error text, its line breaks shown as \r and \n so that
// the text stays on one line.
std::string Quoted(std::string_view s) {
    std::string out = "\"";
    for (const char c : s) {
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else
            out.push_back(c);
    }
    out.push_back('"');
    return out;
}

}  // namespace

// Load runs here, so construction throws EVtFileError for a file that exists but cannot be read.
TVtIniFile::TVtIniFile(std::string fileName) : FFileName(std::move(fileName)) { Load(); }

// The copied index would still point into other's list, so it is rebuilt over this object's own
// nodes.
TVtIniFile::TVtIniFile(const TVtIniFile& other) : FFileName(other.FFileName), FSections(other.FSections) {
    RebuildIndex();
}

TVtIniFile& TVtIniFile::operator=(const TVtIniFile& other) {
    if (this != &other) {
        FFileName = other.FFileName;
        FSections = other.FSections;
        RebuildIndex();
    }
    return *this;
}

void TVtIniFile::Clear() {
    FSections.clear();
    FIndex.clear();
}

void TVtIniFile::RebuildIndex() {
    FIndex.clear();
    FIndex.reserve(FSections.size());
    for (auto it = FSections.begin(); it != FSections.end(); ++it) FIndex.emplace(FoldTextCI(it->Name), it);
}

void TVtIniFile::TSection::Append(TEntry e) {
    Entries.push_back(std::move(e));
    // The entry that makes the section one longer than the scan limit (the ninth) builds the whole
    // index; later ones add only their own key, and try_emplace keeps an earlier occurrence's
    // position.
    if (Entries.size() == kKeyScanLimit + 1) {
        RebuildKeyIndex();
    } else if (Entries.size() > kKeyScanLimit + 1 && Entries.back().HasSeparator) {
        KeyIndex.try_emplace(FoldTextCI(Entries.back().Key), Entries.size() - 1);
    }
}

void TVtIniFile::TSection::RebuildKeyIndex() {
    KeyIndex.clear();
    // Short sections keep an empty index, which Find never consults for them.
    if (Entries.size() <= kKeyScanLimit) return;
    for (size_t i = 0; i < Entries.size(); ++i)
        if (Entries[i].HasSeparator) KeyIndex.try_emplace(FoldTextCI(Entries[i].Key), i);
}

std::ptrdiff_t TVtIniFile::TSection::Find(std::string_view key) const {
    // Both branches return the first occurrence: the scan stops at the lowest match and the index
    // holds the earliest position.
    if (Entries.size() <= kKeyScanLimit) {
        for (size_t i = 0; i < Entries.size(); ++i)
            if (Entries[i].HasSeparator && SameTextCI(Entries[i].Key, key)) return static_cast<std::ptrdiff_t>(i);
        return -1;
    }
    const auto it = KeyIndex.find(FoldTextCI(key));
    return it == KeyIndex.end() ? -1 : static_cast<std::ptrdiff_t>(it->second);
}

TVtIniFile::TSection& TVtIniFile::OpenSection(TSections& sections, TSectionIndex& index, std::string_view name) {
    // The index slot is claimed before the node exists; if push_back throws it is erased again, so
    // no slot is left holding an iterator that points nowhere.
    auto [it, added] = index.try_emplace(FoldTextCI(name));
    if (added) {
        try {
            sections.push_back(TSection{std::string(name), {}, {}, 0});
        } catch (...) {
            index.erase(it);
            throw;
        }
        // LineNo starts at 0; SetText sets it from the header line, while a section opened by
        // WriteString keeps 0.
        it->second = std::prev(sections.end());
    }
    return *it->second;
}

void TVtIniFile::Load() {
    std::string bytes, error;
    // A read failure throws before anything is touched, so the loaded content stays as it was.
    switch (os::ReadWholeFile(FFileName, bytes, error)) {
        case os::TReadResult::Ok:
            SetText(bytes);
            break;
        case os::TReadResult::NotFound:
            Clear();
            break;
        case os::TReadResult::Failed:
            throw EVtFileError("Cannot read " + FFileName + ": " + error);
    }
}

os::TFileStamp TVtIniFile::UpdateFile(std::optional<unsigned> forceMode) const {
    if (FFileName.empty()) throw EVtFileError("Cannot write an ini file that has no file name");
    // 0644 applies to a newly created file; the whole text from GetText is written at once.
    return os::WriteFileAtomic(FFileName, GetText(), 0644, forceMode);
}

void TVtIniFile::SetText(std::string_view bytes) {
    if (bytes.substr(0, kBom.size()) == kBom) bytes.remove_prefix(kBom.size());
    const std::string text = SanitizeUtf8(bytes);

    // Parsing fills local containers and swaps them in only at the end, so an exception midway
    // leaves the old content; std::list::swap keeps iterators valid, so the index still points at
    // the same nodes afterwards.
    TSections sections;
    TSectionIndex index;
    TSection* current = nullptr;

    size_t pos = 0;
    int lineNo = 0;
    while (pos < text.size()) {
        // Every physical line is counted, skipped ones too, so line numbers match the text read.
        ++lineNo;
        const size_t end = text.find_first_of("\r\n", pos);
        const std::string_view raw =
            std::string_view(text).substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        if (end == std::string::npos) {
            pos = text.size();
        } else {
            pos = end + ((text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1);
        }

        const std::string_view line = TrimBlanks(raw);
        if (line.empty() || line.front() == ';') continue;
        if (line.front() == '[' && line.back() == ']') {
            current = &OpenSection(sections, index, TrimBlanks(line.substr(1, line.size() - 2)));
            // A repeated section keeps the line number of its first header.
            if (current->LineNo == 0) current->LineNo = lineNo;
            continue;
        }
        if (current == nullptr) continue;
        // Only the first "=" splits: "a = b = c" gives key "a" and value "b = c".
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos) {
            current->Append(TEntry{{}, std::string(line), false, lineNo});
        } else {
            current->Append(TEntry{std::string(TrimBlanks(line.substr(0, eq))),
                                   std::string(TrimBlanks(line.substr(eq + 1))), true, lineNo});
        }
    }
    FSections.swap(sections);
    FIndex.swap(index);
}

std::string TVtIniFile::GetText() const {
    size_t size = kBom.size();
    for (const TSection& s : FSections) {
        // 6 bytes per section for "[", "]\r\n" and the closing "\r\n"; 3 per entry for "=" and
        // "\r\n", one more than a line without a key needs.
        size += s.Name.size() + 6;
        for (const TEntry& e : s.Entries) size += e.Key.size() + e.Value.size() + 3;
    }
    std::string out(kBom);
    out.reserve(size);
    for (const TSection& s : FSections) {
        out += "[";
        out += s.Name;
        out += "]\r\n";
        for (const TEntry& e : s.Entries) {
            if (e.HasSeparator) {
                out += e.Key;
                out += "=";
            }
            out += e.Value;
            out += "\r\n";
        }
        out += "\r\n";
    }
    return out;
}

TVtIniFile::TSection* TVtIniFile::FindSection(std::string_view section) {
    // Lookups fold the name, so "General" and "GENERAL" find the same section.
    const auto it = FIndex.find(FoldTextCI(section));
    return it == FIndex.end() ? nullptr : &*it->second;
}

const TVtIniFile::TSection* TVtIniFile::FindSection(std::string_view section) const {
    const auto it = FIndex.find(FoldTextCI(section));
    return it == FIndex.end() ? nullptr : &*it->second;
}

const TVtIniFile::TEntry* TVtIniFile::FindEntry(const TSection& s, std::string_view key) {
    const std::ptrdiff_t i = s.Find(key);
    return i < 0 ? nullptr : &s.Entries[static_cast<size_t>(i)];
}

std::vector<std::string> TVtIniFile::Sections() const {
    std::vector<std::string> out;
    out.reserve(FSections.size());
    for (const TSection& s : FSections) out.push_back(s.Name);
    return out;
}

bool TVtIniFile::SectionExists(std::string_view section) const { return FindSection(section) != nullptr; }

bool TVtIniFile::ValueExists(std::string_view section, std::string_view key) const {
    const TSection* s = FindSection(section);
    return s != nullptr && FindEntry(*s, key) != nullptr;
}

std::vector<std::string> TVtIniFile::SectionKeys(std::string_view section) const {
    std::vector<std::string> out;
    const TSection* s = FindSection(section);
    if (s == nullptr) return out;
    std::unordered_set<std::string> seen;
    for (const TEntry& e : s->Entries)
        if (e.HasSeparator && seen.insert(FoldTextCI(e.Key)).second) out.push_back(e.Key);
    return out;
}

std::vector<std::string> TVtIniFile::SectionLines(std::string_view section) const {
    std::vector<std::string> out;
    const TSection* s = FindSection(section);
    if (s == nullptr) return out;
    out.reserve(s->Entries.size());
    for (const TEntry& e : s->Entries) out.push_back(e.Line());
    return out;
}

std::vector<int> TVtIniFile::SectionLineNumbers(std::string_view section) const {
    std::vector<int> out;
    const TSection* s = FindSection(section);
    if (s == nullptr) return out;
    out.reserve(s->Entries.size());
    for (const TEntry& e : s->Entries) out.push_back(e.LineNo);
    return out;
}

int TVtIniFile::KeyLineNumber(std::string_view section, std::string_view key) const {
    const TSection* s = FindSection(section);
    const TEntry* e = s == nullptr ? nullptr : FindEntry(*s, key);
    return e == nullptr ? 0 : e->LineNo;
}

int TVtIniFile::SectionLineNumber(std::string_view section) const {
    const TSection* s = FindSection(section);
    return s == nullptr ? 0 : s->LineNo;
}

std::string TVtIniFile::ReadString(std::string_view section, std::string_view key, std::string_view def) const {
    const TSection* s = FindSection(section);
    const TEntry* e = s == nullptr ? nullptr : FindEntry(*s, key);
    return e == nullptr ? std::string(def) : e->Value;
}

int32_t TVtIniFile::ReadInteger(std::string_view section, std::string_view key, int32_t def) const {
    const TSection* s = FindSection(section);
    const TEntry* e = s == nullptr ? nullptr : FindEntry(*s, key);
    // A value that is present but not integer text also yields def.
    return e == nullptr ? def : Int32TextOr(e->Value, def);
}

bool TVtIniFile::ReadBool(std::string_view section, std::string_view key, bool def) const {
    // def travels as 1 or 0, so "2" reads true and "abc" gives def back.
    return ReadInteger(section, key, def ? 1 : 0) != 0;
}

void TVtIniFile::CheckEntry(std::string_view section, std::string_view key, std::string_view value) const {
    // Each refusal throws, so the first failed check is the one reported.
    const auto refuse = [&](const std::string& what) {
        std::string where = FFileName.empty() ? std::string() : " of " + FFileName;
        throw EVtIniError("Refused to write key " + Quoted(key) + " in section " + Quoted(section) + where + ": " +
                          what);
    };
    // "[" name "]" reads back as the name for any name that keeps to one line
    // ("]" inside it included: the reader takes everything between the first
    // and the last bracket) unless reading strips blanks from its ends.
    if (HasLineBreak(section)) refuse("the section name contains a line break");
    if (TrimBlanks(section).size() != section.size())
        refuse("the section name begins or ends with a blank, which reading would remove");
    if (HasLineBreak(key)) refuse("the key contains a line break");
    if (key.find('=') != std::string_view::npos) refuse("the key contains \"=\"");
    const std::string_view trimmedKey = TrimBlanks(key);
    // A key "[a" with value "b]" would be written as "[a=b]", a line that reads back as section
    // "a=b"; a key starting with ";" would be written as a comment line.
    if (!trimmedKey.empty() && trimmedKey.front() == '[') refuse("the key begins with \"[\"");
    if (!trimmedKey.empty() && trimmedKey.front() == ';') refuse("the key begins with \";\"");
    if (HasLineBreak(value)) refuse("the value contains a line break");
}

void TVtIniFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
    CheckEntry(section, key, value);
    // Nothing invalid goes into a file.
    std::string k = SanitizeUtf8(key), v = SanitizeUtf8(value);
    TSection& s = OpenSection(FSections, FIndex, SanitizeUtf8(section));
    // Found on the sanitized key; the first occurrence takes the new spelling and value and its
    // line number becomes 0, while its folded key is unchanged, so the key index needs no update.
    const std::ptrdiff_t i = s.Find(k);
    if (i >= 0) {
        TEntry& e = s.Entries[static_cast<size_t>(i)];
        e.Key = std::move(k);
        e.Value = std::move(v);
        e.LineNo = 0;
        return;
    }
    // A new entry has LineNo 0 and goes through Append, so the key index grows with it.
    s.Append(TEntry{std::move(k), std::move(v), true});
}

void TVtIniFile::WriteInteger(std::string_view section, std::string_view key, int32_t value) {
    WriteString(section, key, std::to_string(value));
}

void TVtIniFile::WriteBool(std::string_view section, std::string_view key, bool value) {
    WriteString(section, key, value ? "1" : "0");
}

void TVtIniFile::DeleteKey(std::string_view section, std::string_view key) {
    TSection* s = FindSection(section);
    if (s == nullptr) return;
    // Erasing shifts the positions of later entries, so the key index is rebuilt whenever anything
    // was removed.
    if (std::erase_if(s->Entries, [&](const TEntry& e) { return e.HasSeparator && SameTextCI(e.Key, key); }) > 0)
        s->RebuildKeyIndex();
}

void TVtIniFile::EraseSection(std::string_view section) {
    const auto it = FIndex.find(FoldTextCI(section));
    if (it == FIndex.end()) return;
    // Erasing a list node leaves the other nodes, and the iterators in FIndex that point at them,
    // valid.
    FSections.erase(it->second);
    FIndex.erase(it);
}

}  // namespace vt
