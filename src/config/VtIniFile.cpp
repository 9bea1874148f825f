#include "config/VtIniFile.h"

#include <utility>

#include "base/VtErrors.h"
#include "base/VtIntText.h"
#include "base/VtText.h"
#include "platform/VtOs.h"

namespace vt {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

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

TVtIniFile::TVtIniFile(std::string fileName) : FFileName(std::move(fileName)) { Load(); }

void TVtIniFile::Load() {
    std::string bytes, error;
    switch (os::ReadWholeFile(FFileName, bytes, error)) {
        case os::TReadResult::Ok:
            SetText(bytes);
            break;
        case os::TReadResult::NotFound:
            FSections.clear();
            break;
        case os::TReadResult::Failed:
            throw EVtFileError("Cannot read " + FFileName + ": " + error);
    }
}

void TVtIniFile::UpdateFile(std::optional<unsigned> forceMode) const {
    if (FFileName.empty()) throw EVtFileError("Cannot write an ini file that has no file name");
    os::WriteFileAtomic(FFileName, GetText(), 0644, forceMode);
}

void TVtIniFile::SetText(std::string_view bytes) {
    if (bytes.substr(0, kBom.size()) == kBom) bytes.remove_prefix(kBom.size());
    const std::string text = SanitizeUtf8(bytes);

    std::vector<TSection> sections;
    TSection* current = nullptr;
    // The returned pointer is only kept until the next section is opened.
    const auto openSection = [&](std::string_view name) {
        for (TSection& s : sections)
            if (SameTextCI(s.Name, name)) return &s;
        sections.push_back(TSection{std::string(name), {}});
        return &sections.back();
    };

    size_t pos = 0;
    int lineNo = 0;
    while (pos < text.size()) {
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
            current = openSection(TrimBlanks(line.substr(1, line.size() - 2)));
            continue;
        }
        if (current == nullptr) continue;
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos) {
            current->Entries.push_back(TEntry{{}, std::string(line), false, lineNo});
        } else {
            current->Entries.push_back(TEntry{std::string(TrimBlanks(line.substr(0, eq))),
                                              std::string(TrimBlanks(line.substr(eq + 1))), true, lineNo});
        }
    }
    FSections.swap(sections);
}

std::string TVtIniFile::GetText() const {
    std::string out(kBom);
    for (const TSection& s : FSections) {
        out += "[";
        out += s.Name;
        out += "]\r\n";
        for (const TEntry& e : s.Entries) {
            out += e.Line();
            out += "\r\n";
        }
        out += "\r\n";
    }
    return out;
}

TVtIniFile::TSection* TVtIniFile::FindSection(std::string_view section) {
    for (TSection& s : FSections)
        if (SameTextCI(s.Name, section)) return &s;
    return nullptr;
}

const TVtIniFile::TSection* TVtIniFile::FindSection(std::string_view section) const {
    for (const TSection& s : FSections)
        if (SameTextCI(s.Name, section)) return &s;
    return nullptr;
}

const TVtIniFile::TEntry* TVtIniFile::FindEntry(const TSection& s, std::string_view key) {
    for (const TEntry& e : s.Entries)
        if (e.HasSeparator && SameTextCI(e.Key, key)) return &e;
    return nullptr;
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
    for (const TEntry& e : s->Entries) {
        if (!e.HasSeparator) continue;
        bool seen = false;
        for (const std::string& k : out) seen = seen || SameTextCI(k, e.Key);
        if (!seen) out.push_back(e.Key);
    }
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

std::string TVtIniFile::ReadString(std::string_view section, std::string_view key, std::string_view def) const {
    const TSection* s = FindSection(section);
    const TEntry* e = s == nullptr ? nullptr : FindEntry(*s, key);
    return e == nullptr ? std::string(def) : e->Value;
}

int32_t TVtIniFile::ReadInteger(std::string_view section, std::string_view key, int32_t def) const {
    const TSection* s = FindSection(section);
    const TEntry* e = s == nullptr ? nullptr : FindEntry(*s, key);
    return e == nullptr ? def : Int32TextOr(e->Value, def);
}

bool TVtIniFile::ReadBool(std::string_view section, std::string_view key, bool def) const {
    return ReadInteger(section, key, def ? 1 : 0) != 0;
}

void TVtIniFile::CheckEntry(std::string_view section, std::string_view key, std::string_view value) const {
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
    if (!trimmedKey.empty() && trimmedKey.front() == '[') refuse("the key begins with \"[\"");
    if (!trimmedKey.empty() && trimmedKey.front() == ';') refuse("the key begins with \";\"");
    if (HasLineBreak(value)) refuse("the value contains a line break");
}

void TVtIniFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
    CheckEntry(section, key, value);
    // Nothing invalid goes into a file.
    std::string k = SanitizeUtf8(key), v = SanitizeUtf8(value);
    TSection* s = FindSection(section);
    if (s == nullptr) {
        FSections.push_back(TSection{SanitizeUtf8(section), {}});
        s = &FSections.back();
    }
    for (TEntry& e : s->Entries) {
        if (e.HasSeparator && SameTextCI(e.Key, k)) {
            e.Key = std::move(k);
            e.Value = std::move(v);
            e.LineNo = 0;
            return;
        }
    }
    s->Entries.push_back(TEntry{std::move(k), std::move(v), true});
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
    std::erase_if(s->Entries, [&](const TEntry& e) { return e.HasSeparator && SameTextCI(e.Key, key); });
}

void TVtIniFile::EraseSection(std::string_view section) {
    std::erase_if(FSections, [&](const TSection& s) { return SameTextCI(s.Name, section); });
}

}  // namespace vt
