/*
 * Tests TVtIniFile, an in-memory ini text that is read from a string or a file, queried and
 * changed by section and key, and written back. SetText parses text into sections of kept lines.
 * GetText renders them with a leading mark, CRLF breaks and an empty line after each section, so
 * many cases compare the written form to show what parsing kept. Look-ups ignore case and take the
 * first occurrence. Writes replace that occurrence in place or append a new one, and they throw
 * EVtIniError for entries that would read back differently. The file tests use temporary folders
 * to check loading, UpdateFile's replacement, permissions, and failures that must leave the old
 * file and no stray temporary behind.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/VtErrors.h"
#include "config/VtIniFile.h"
#include "platform/VtOs.h"
#include "support/PieceStrings.h"
#include "support/TempFolders.h"

namespace vt {
namespace {

namespace fs = std::filesystem;
using test::TTempFolders;

// The mark GetText puts before every text, even an empty one.
const std::string kBom = "\xEF\xBB\xBF";

TVtIniFile FromText(const std::string& text) {
    TVtIniFile ini;
    ini.SetText(text);
    return ini;
}

// Sorted so that comparisons do not depend on directory order. It shows that no temporary file
// remains beside the target.
std::vector<std::string> FolderNames(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Masks out file-type bits, so the result compares directly with modes such as 0644.
unsigned ModeOf(const fs::path& p) { return static_cast<unsigned>(fs::status(p).permissions()) & 07777; }

// What a text reads as, shown in the form the ini writes it: the written form
// lists every section and line that reading kept, in order.
TEST(IniFile, ReadsTheTextIntoSectionsAndEntries) {
    struct Case {
        const char* Name;
        std::string Text;
        std::string Written;
    };
    // A lone CR ends a line just as LF does. "\n\r" counts as two breaks, and the empty line
    // between them is dropped like any other empty line.
    const Case cases[] = {
        {"empty", "", kBom},
        {"byte-order mark only", kBom, kBom},
        {"CRLF with mark", kBom + "[A]\r\nk=v\r\n", kBom + "[A]\r\nk=v\r\n\r\n"},
        {"LF", "[A]\nk=v\nl=w", kBom + "[A]\r\nk=v\r\nl=w\r\n\r\n"},
        {"CR", "[A]\rk=v\rl=w\r", kBom + "[A]\r\nk=v\r\nl=w\r\n\r\n"},
        {"LF CR is two breaks", "[A]\n\rk=v", kBom + "[A]\r\nk=v\r\n\r\n"},
        {"lines before the first section are ignored", "x=1\nnoise\n[A]\nk=v", kBom + "[A]\r\nk=v\r\n\r\n"},
        {"blanks at both ends and around the first =", "  [A]  \n\t k \t=  v = w \t\n",
         kBom + "[A]\r\nk=v = w\r\n\r\n"},
        {"section name stripped", "[  My Section \t]\nk=v", kBom + "[My Section]\r\nk=v\r\n\r\n"},
        {"empty and comment lines skipped", "[A]\n\n   \n; c=1\n  ;d=2\nk=v", kBom + "[A]\r\nk=v\r\n\r\n"},
        {"a ; later in the line is text", "[A]\nk=v;w", kBom + "[A]\r\nk=v;w\r\n\r\n"},
        {"line without = kept as it stood", "[A]\n  just some  text \n", kBom + "[A]\r\njust some  text\r\n\r\n"},
        {"empty key", "[A]\n = v", kBom + "[A]\r\n=v\r\n\r\n"},
        {"[ without ] is an entry", "[A]\n[B\nk=]", kBom + "[A]\r\n[B\r\nk=]\r\n\r\n"},
        {"empty section name", "[]\nk=v", kBom + "[]\r\nk=v\r\n\r\n"},
        {"empty section kept", "[A]\n[B]\nk=v", kBom + "[A]\r\n\r\n[B]\r\nk=v\r\n\r\n"},
        {"a repeated section continues the first", "[A]\nk=1\n[B]\nm=2\n[a]\nl=3",
         kBom + "[A]\r\nk=1\r\nl=3\r\n\r\n[B]\r\nm=2\r\n\r\n"},
        {"duplicate keys are kept", "[A]\nk=1\nK=2", kBom + "[A]\r\nk=1\r\nK=2\r\n\r\n"},
        {"mark only at the start", "[A]\nk=" + kBom, kBom + "[A]\r\nk=" + kBom + "\r\n\r\n"},
        {"bad UTF-8 becomes U+FFFD", "[A\xC3]\nk=a\xFF" "b\xE2\x82",
         kBom + "[A\xEF\xBF\xBD]\r\nk=a\xEF\xBF\xBD" "b\xEF\xBF\xBD\r\n\r\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FromText(c.Text).GetText(), c.Written) << c.Name;
    }
}

TEST(IniFile, LooksUpSectionsAndKeysIgnoringCaseFirstOccurrenceWins) {
    // TCPPort appears twice in different case so the first-occurrence rule shows. Lines without a
    // key sit among the entries.
    const TVtIniFile ini = FromText(
        "[Ports]\nTCPPort=1\ntcpport=2\nnoequals\n=empty key\n"
        "[\xC3\x84rger]\nK=latin\n"
        "[Other]\nX=y\n");
    struct Case {
        const char* Section;
        const char* Key;
        const char* Expected;
    };
    const Case cases[] = {
        {"Ports", "TCPPort", "1"},
        {"PORTS", "tcpPORT", "1"},
        {"Ports", "", "empty key"},
        {"Ports", "noequals", "def"},  // a line without "=" has no key
        {"Ports", "Missing", "def"},
        {"Missing", "TCPPort", "def"},
        {"\xC3\xA4RGER", "k", "latin"},  // Latin-1 letters fold too
        {"other", "x", "y"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ini.ReadString(c.Section, c.Key, "def"), c.Expected) << c.Section << "/" << c.Key;
    }
    // Sections keep file order and the spelling they first had.
    EXPECT_EQ(ini.Sections(), (std::vector<std::string>{"Ports", "\xC3\x84rger", "Other"}));
    EXPECT_TRUE(ini.SectionExists("ports"));
    EXPECT_FALSE(ini.SectionExists("Port"));
    EXPECT_TRUE(ini.ValueExists("PORTS", "tcpport"));
    EXPECT_FALSE(ini.ValueExists("Ports", "noequals"));
    // SectionKeys lists only lines with "=", including the empty key, each key once in its first
    // spelling. SectionLines still holds every line.
    EXPECT_EQ(ini.SectionKeys("ports"), (std::vector<std::string>{"TCPPort", ""}));
    EXPECT_EQ(ini.SectionLines("ports"),
              (std::vector<std::string>{"TCPPort=1", "tcpport=2", "noequals", "=empty key"}));
    EXPECT_TRUE(ini.SectionKeys("Missing").empty());
    EXPECT_TRUE(ini.SectionLines("Missing").empty());
}

TEST(IniFile, ReadsIntegersAndBooleansWithDefaults) {
    struct Case {
        const char* Value;  // nullptr: key missing
        int32_t Integer;    // with default 77
        bool BoolFromFalse;
        bool BoolFromTrue;
    };
    // Integers accept a sign, decimal digits, 0x or 0X hex and $ hex. Anything else, including
    // decimals and values past int32, gives the default. ReadBool is false for 0, true for any
    // other integer, and otherwise returns its default, so "yes" and "true" follow the default.
    const Case cases[] = {
        {"16", 16, true, true},
        {"0x10", 16, true, true},
        {"0X1f", 31, true, true},
        {"$20", 32, true, true},
        {"-5", -5, true, true},
        {"+7", 7, true, true},
        {"0", 0, false, false},
        {"2", 2, true, true},
        {"abc", 77, false, true},
        {"yes", 77, false, true},
        {"true", 77, false, true},
        {"", 77, false, true},
        {"1.0", 77, false, true},
        {"2147483648", 77, false, true},
        {nullptr, 77, false, true},
    };
    for (const Case& c : cases) {
        TVtIniFile ini;
        // With no value the ini stays empty, so both the section and the key are absent.
        if (c.Value != nullptr) ini.SetText(std::string("[S]\nk=") + c.Value);
        const char* shown = c.Value ? c.Value : "(missing)";
        EXPECT_EQ(ini.ReadInteger("S", "k", 77), c.Integer) << shown;
        EXPECT_EQ(ini.ReadBool("S", "k", false), c.BoolFromFalse) << shown;
        EXPECT_EQ(ini.ReadBool("S", "k", true), c.BoolFromTrue) << shown;
    }
}

TEST(IniFile, WritesReplaceTheFirstOccurrenceInPlaceAndAppendNewOnes) {
    TVtIniFile ini = FromText("[A]\nk=1\nnoeq\nK=2\nm=3\n[B]\nx=1\n");
    // The first line, k=1, is rewritten with the caller's spelling K, while the later K=2 stays as
    // it was.
    ini.WriteString("a", "K", "new");       // first occurrence, caller's spelling
    ini.WriteInteger("A", "n", -42);        // new key at the end of its section
    // Section C does not exist yet, so it is appended at the end. The next write with "c" finds it
    // regardless of case and appends its key there.
    ini.WriteBool("C", "On", true);         // new section at the end of the file
    ini.WriteBool("c", "Off", false);
    EXPECT_EQ(ini.GetText(), kBom +
                                 "[A]\r\nK=new\r\nnoeq\r\nK=2\r\nm=3\r\nn=-42\r\n\r\n"
                                 "[B]\r\nx=1\r\n\r\n"
                                 "[C]\r\nOn=1\r\nOff=0\r\n\r\n");
}

TEST(IniFile, DeleteKeyRemovesEveryOccurrenceAndEraseSectionTheWholeSection) {
    TVtIniFile ini = FromText("[A]\nk=1\nm=2\nK=3\nk\n[B]\nx=1\n[C]\ny=2\n");
    // Removes both k=1 and K=3 but not the bare line k, which has no key.
    ini.DeleteKey("a", "K");
    EXPECT_EQ(ini.ReadString("A", "k", "gone"), "gone");
    EXPECT_EQ(ini.SectionLines("A"), (std::vector<std::string>{"m=2", "k"}));
    ini.DeleteKey("A", "m");
    EXPECT_TRUE(ini.SectionExists("A"));  // an emptied section stays
    ini.DeleteKey("Missing", "k");
    ini.EraseSection("b");
    ini.EraseSection("Missing");
    EXPECT_EQ(ini.Sections(), (std::vector<std::string>{"A", "C"}));
    EXPECT_EQ(ini.GetText(), kBom + "[A]\r\nk\r\n\r\n[C]\r\ny=2\r\n\r\n");
}

// A long section is searched through its key index, a short one line by
// line: both must give the same answers, also after writes and deletions.
TEST(IniFile, LongSectionsAnswerLikeShortOnes) {
    // With 3 and 40 keys the section is searched line by line and through its key index
    // respectively, so both search paths run the same checks.
    for (const int keys : {3, 40}) {
        SCOPED_TRACE(keys);
        std::string text = "[S]\n";
        for (int i = 0; i < keys; ++i) text += "Key" + std::to_string(i) + "=v" + std::to_string(i) + "\n";
        // KEY1 repeats Key1 in other case to test first occurrence. The bare line has no key and
        // is not counted by SectionKeys.
        text += "KEY1=second\nbare line\n";
        TVtIniFile ini = FromText(text);
        EXPECT_EQ(ini.ReadString("s", "key1", ""), "v1");  // the first occurrence
        EXPECT_EQ(ini.ReadString("S", "Key" + std::to_string(keys - 1), ""), "v" + std::to_string(keys - 1));
        EXPECT_FALSE(ini.ValueExists("S", "bare line"));
        EXPECT_EQ(ini.SectionKeys("S").size(), static_cast<size_t>(keys));
        ini.WriteString("S", "kEy1", "changed");
        // Index 1 is the original Key1 line, rewritten in place with the caller's spelling.
        EXPECT_EQ(ini.SectionLines("S")[1], "kEy1=changed");
        ini.WriteString("S", "New", "n");
        EXPECT_EQ(ini.ReadString("S", "new", ""), "n");
        ini.DeleteKey("S", "key0");
        ini.DeleteKey("S", "key1");  // both occurrences
        EXPECT_EQ(ini.ReadString("S", "key1", "gone"), "gone");
        EXPECT_EQ(ini.ReadString("S", "key2", ""), "v2");
        EXPECT_EQ(ini.ReadString("S", "new", ""), "n");
        // keys lines plus KEY1 and the bare line gives keys+2, and New adds one. Deleting key0
        // removes one line and key1 removes two, which leaves keys lines; for keys=3 that is 3.
        EXPECT_EQ(ini.SectionLines("S").size(), static_cast<size_t>(keys) + 1u - 2u + 1u);
    }
}

// Many sections: erasing, re-adding and copying keep the file order and every
// look-up right.
TEST(IniFile, ManySectionsKeepTheirOrderThroughErasesAndCopies) {
    TVtIniFile ini;
    // Makes sections Id0 to Id999, in that order, each with n set to its number.
    for (int i = 0; i < 1000; ++i) ini.WriteInteger("Id" + std::to_string(i), "n", i);
    // Erasing in other case removes the 500 even-numbered sections, leaving 500.
    for (int i = 0; i < 1000; i += 2) ini.EraseSection("ID" + std::to_string(i));
    // id0 was erased, so this appends a 501st section at the end with the new spelling.
    ini.WriteInteger("id0", "n", -1);  // new again: at the end
    // The copy must be independent, because the changes below touch only ini.
    const TVtIniFile copy = ini;
    // After this, ini has 500 sections starting at Id3, while the copy keeps 501 starting at Id1.
    ini.EraseSection("Id1");
    // Id3 already exists in both, so only ini's value changes and the order stays.
    ini.WriteInteger("Id3", "n", 33);
    for (const TVtIniFile* f : {static_cast<const TVtIniFile*>(&ini), &copy}) {
        const std::vector<std::string> sections = f->Sections();
        ASSERT_EQ(sections.size(), f == &ini ? 500u : 501u);
        EXPECT_EQ(sections.front(), f == &ini ? "Id3" : "Id1");
        EXPECT_EQ(sections.back(), "id0");
        EXPECT_EQ(f->ReadInteger("ID999", "N", 0), 999);
        EXPECT_EQ(f->ReadInteger("Id0", "n", 0), -1);
        EXPECT_FALSE(f->SectionExists("Id500"));
        // Writing and parsing again must give the same order, which checks GetText against the
        // section order kept internally.
        EXPECT_EQ(FromText(f->GetText()).Sections(), sections);
    }
    EXPECT_FALSE(ini.SectionExists("Id1"));
    EXPECT_TRUE(copy.SectionExists("Id1"));
    EXPECT_EQ(ini.ReadInteger("Id3", "n", 0), 33);
    EXPECT_EQ(copy.ReadInteger("Id3", "n", 0), 3);
}

// Entries whose written line would read back as another section, another key
// or a comment.
TEST(IniFile, RefusesEntriesThatWouldChangeTheFileStructure) {
    struct Case {
        const char* Name;
        std::string Section, Key, Value;
        const char* Reason;
    };
    const Case cases[] = {
        {"LF in value", "A", "k", "v\n[Evil]\nx=1", "value contains a line break"},
        {"CR in value", "A", "k", "v\rw=1", "value contains a line break"},
        {"CRLF in value", "A", "k", "v\r\n", "value contains a line break"},
        {"LF in key", "A", "k\nw", "1", "key contains a line break"},
        {"CR in key", "A", "k\r", "1", "key contains a line break"},
        {"= in key", "A", "k=w", "1", "key contains \"=\""},
        {"key begins with [", "A", "[Evil", "]", "key begins with \"[\""},
        {"key begins with [ after blanks", "A", "  [Evil", "]", "key begins with \"[\""},
        {"key begins with ;", "A", ";k", "1", "key begins with \";\""},
        {"key begins with ; after blanks", "A", "\t;k", "1", "key begins with \";\""},
        {"LF in section", "A\n[B", "k", "1", "section name contains a line break"},
        {"CR in section", "A\r", "k", "1", "section name contains a line break"},
        // Reading strips blanks at both ends of a section name: " A" would
        // come back as "A", another name.
        {"blank before section", " A", "k", "1", "section name begins or ends with a blank"},
        {"blank after section", "A ", "k", "1", "section name begins or ends with a blank"},
        {"tab before section", "\tApp[1]", "k", "1", "section name begins or ends with a blank"},
        {"section of blanks only", "  ", "k", "1", "section name begins or ends with a blank"},
    };
    const std::string original = "[A]\nk=old\n";
    for (const Case& c : cases) {
        TVtIniFile ini = FromText(original);
        const std::string before = ini.GetText();
        // A refused write must throw before changing anything, which is checked against the text
        // taken before the write.
        try {
            ini.WriteString(c.Section, c.Key, c.Value);
            ADD_FAILURE() << c.Name << ": not refused";
        } catch (const EVtIniError& e) {
            const std::string text = e.what();
            EXPECT_NE(text.find(c.Reason), std::string::npos) << c.Name << ": " << text;
            // The message stays on one line even though the refused input holds line breaks.
            EXPECT_EQ(text.find('\n'), std::string::npos) << c.Name << ": the message spans lines";
            EXPECT_EQ(text.find('\r'), std::string::npos) << c.Name << ": the message spans lines";
        }
        EXPECT_EQ(ini.GetText(), before) << c.Name << ": changed although refused";
    }
}

TEST(IniFile, RefusalNamesTheSectionKeyAndFile) {
    TTempFolders tmp;
    const std::string path = (tmp.Root() / "x.ini").string();
    // The file does not exist, but the path is kept and appears in refusal messages.
    TVtIniFile ini(path);
    try {
        ini.WriteString("Team", "Destination=Details", "Viewer");
        FAIL() << "not refused";
    } catch (const EVtIniError& e) {
        const std::string text = e.what();
        EXPECT_NE(text.find("\"Destination=Details\""), std::string::npos) << text;
        EXPECT_NE(text.find("\"Team\""), std::string::npos) << text;
        EXPECT_NE(text.find(path), std::string::npos) << text;
    }
    EXPECT_THROW(ini.WriteInteger("A\nB", "k", 1), EVtIniError);
    EXPECT_THROW(ini.WriteBool("A", ";k", true), EVtIniError);
    // None of the three refused writes left a section behind.
    EXPECT_TRUE(ini.Sections().empty());
}

// Text that looks like ini syntax but cannot change the structure is stored
// and read back exactly.
TEST(IniFile, AcceptedOddEntriesReadBackUnchanged) {
    struct Case {
        std::string Section, Key, Value;
    };
    const Case cases[] = {
        {"A", "k", "[B]"},
        {"A", "k", "x=y=z"},
        {"A", "k", ";not a comment"},
        {"A", "k]", "v"},
        {"A", "k;", "v"},
        {"A", "", "empty key"},
        {"A", "k", ""},
        {"[A", "k", "v"},
        {";A", "k", "v"},
        {"A=B", "k", "v"},
        // Section names as dispatch IDs come: the reader takes everything
        // between the first "[" and the last "]".
        {"App[1]", "k", "v"},
        {"A]x", "k", "v"},
        {"A]", "k", "v"},
        {"]", "k", "v"},
        {"]]", "k", "v"},
        {"[A]", "k", "v"},
        {"[[A]]", "k", "v"},
        {"A] [B", "k", "v"},
        {"\"quoted\" 'id'", "k", "v"},
        {"a;b", "k", "v"},
        {"a=b=c", "k", "v"},
        {"inner  blanks", "k", "v"},
        {"Caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC[\xF0\x9F\x98\x80]", "k", "v"},
        {"", "k", "v"},
        {"Alias Name", "DestinationDetails", "File[Path=$(Logs)/a.vtl;MaxSize=10],Viewer"},
        {"\xC3\x84", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"},
    };
    for (const Case& c : cases) {
        TVtIniFile ini;
        ini.WriteString(c.Section, c.Key, c.Value);
        // A following section shows that the odd entry neither swallowed nor split the next one.
        ini.WriteString("After", "z", "1");
        TVtIniFile back = FromText(ini.GetText());
        EXPECT_EQ(back.ReadString(c.Section, c.Key, "missing"), c.Value) << c.Section << "/" << c.Key;
        EXPECT_EQ(back.Sections(), (std::vector<std::string>{c.Section, "After"})) << c.Section << "/" << c.Key;
        // Exactly one line was written, so no part of the entry spilled onto another line.
        EXPECT_EQ(back.SectionLines(c.Section).size(), 1u) << c.Section << "/" << c.Key;
    }
}

// Every section name built from up to three pieces of ini syntax, blanks,
// line breaks and letters is either written and read back as itself, or
// refused because reading could not give it back: it holds a line break or
// begins or ends with a blank.
TEST(IniFile, EverySectionNameIsReadBackUnchangedOrRefused) {
    const std::vector<std::string> pieces = {"[", "]", "=", ";", "\"", " ", "\t", "\r", "\n", "a", "\xC3\xA9"};
    const std::vector<std::string> names = test::StringsOfPieces(pieces, 3);
    int accepted = 0;
    for (const std::string& name : names) {
        // The expected rule: no CR or LF, and the name is either empty or its first and last bytes
        // are above 0x20. So " a" and "a\t" must be refused, while "]a[" passes; bytes of
        // multi-byte letters are above 0x20 and count as non-blank.
        const bool readable = name.find_first_of("\r\n") == std::string::npos &&
                              (name.empty() || (static_cast<unsigned char>(name.front()) > 0x20 &&
                                                static_cast<unsigned char>(name.back()) > 0x20));
        TVtIniFile ini = FromText("[Before]\nk=1\n");
        try {
            ini.WriteString(name, "k", "v");
            // A section written afterwards must still parse on its own, so a name that closed its
            // header early would show in the Sections check.
            ini.WriteString("After", "k", "2");
        } catch (const EVtIniError&) {
            EXPECT_FALSE(readable) << "refused: \"" << name << "\"";
            continue;
        }
        ++accepted;
        EXPECT_TRUE(readable) << "accepted: \"" << name << "\"";
        const TVtIniFile back = FromText(ini.GetText());
        EXPECT_EQ(back.Sections(), (std::vector<std::string>{"Before", name, "After"})) << "\"" << name << "\"";
        EXPECT_EQ(back.ReadString(name, "k", ""), "v") << "\"" << name << "\"";
    }
    // Makes sure the writer refuses only some names, since refusing all of them would pass every
    // other check.
    EXPECT_GT(accepted, 0);
}

TEST(IniFile, WrittenBadUtf8BecomesReplacementCharacters) {
    TVtIniFile ini;
    // Invalid bytes are replaced on write in the section, the key and the value. The read uses the
    // same invalid names and still finds the entry, so look-ups apply the same replacement.
    ini.WriteString("S\xFF", "k\xC3", "v\xE2\x82");
    EXPECT_EQ(ini.GetText(), kBom + "[S\xEF\xBF\xBD]\r\nk\xEF\xBF\xBD=v\xEF\xBF\xBD\r\n\r\n");
    EXPECT_EQ(ini.ReadString("S\xFF", "k\xC3", ""), "v\xEF\xBF\xBD");
}

TEST(IniFile, MissingFileReadsAsEmptyAndUnreadableFileThrows) {
    TTempFolders tmp;
    // A file that does not exist gives an empty ini rather than an error.
    const TVtIniFile missing((tmp.Root() / "none.ini").string());
    EXPECT_TRUE(missing.Sections().empty());
    EXPECT_FALSE(fs::exists(tmp.Root() / "none.ini"));  // reading creates nothing

    fs::create_directory(tmp.Root() / "dir.ini");
    // The path exists but is a directory, which cannot be read as a file, so construction throws.
    EXPECT_THROW(TVtIniFile((tmp.Root() / "dir.ini").string()), EVtFileError);
}

TEST(IniFile, FailedReloadKeepsTheContent) {
    TTempFolders tmp;
    const fs::path path = tmp.Root() / "a.ini";
    TTempFolders::WriteFile(path, "[A]\nk=v\n");
    TVtIniFile ini(path.string());
    fs::remove(path);
    fs::create_directory(path);
    // Load fails on the directory and must keep the content already loaded instead of clearing it.
    EXPECT_THROW(ini.Load(), EVtFileError);
    EXPECT_EQ(ini.ReadString("A", "k", ""), "v");
    fs::remove(path);
    // Loading a path that is gone succeeds and empties the ini.
    ini.Load();  // now missing: empty
    EXPECT_TRUE(ini.Sections().empty());
}

TEST(IniFile, UpdateFileWritesMarkAndCrlfAndReloadsTheSame) {
    TTempFolders tmp;
    const fs::path path = tmp.Root() / "a.ini";
    // The comment line and the blanks around "=" do not survive, because the rewrite holds only
    // what parsing kept.
    TTempFolders::WriteFile(path, "; comment\n[Team]\nDestinationDetails = Viewer\n[S]\nk=1\n");
    TVtIniFile ini(path.string());
    ini.WriteString("S", "m", "\xE2\x82\xAC");
    // The stamp before writing shows that UpdateFile produced a different file.
    const std::optional<os::TFileStamp> before = os::FileStamp(path.string());
    const os::TFileStamp written = ini.UpdateFile();
    // The stamp returned is the new file's, so that a later change by
    // anyone else shows as a different stamp.
    EXPECT_EQ(os::FileStamp(path.string()), written);
    EXPECT_NE(before, written);
    const std::string expected =
        kBom + "[Team]\r\nDestinationDetails=Viewer\r\n\r\n[S]\r\nk=1\r\nm=\xE2\x82\xAC\r\n\r\n";
    EXPECT_EQ(TTempFolders::ReadFile(path), expected);
    EXPECT_EQ(TVtIniFile(path.string()).GetText(), expected);
    // Only a.ini remains, so any temporary used during the write is gone.
    EXPECT_EQ(FolderNames(tmp.Root()), (std::vector<std::string>{"a.ini"}));
}

TEST(IniFile, UpdateFileOfAnEmptyIniWritesOnlyTheMark) {
    TTempFolders tmp;
    const fs::path path = tmp.Root() / "a.ini";
    // UpdateFile creates the file even though nothing was written into the ini.
    TVtIniFile(path.string()).UpdateFile();
    EXPECT_EQ(TTempFolders::ReadFile(path), kBom);
}

TEST(IniFile, UpdateFileWithoutFileNameThrows) {
    TVtIniFile ini;
    ini.WriteString("A", "k", "v");
    // An ini built without a file name has nowhere to write and throws.
    EXPECT_THROW(ini.UpdateFile(), EVtFileError);
}

TEST(IniFile, UpdateFileKeepsPermissionsOrForcesTheGivenMode) {
    TTempFolders tmp;
    struct Case {
        const char* Name;
        std::optional<unsigned> ExistingMode;  // nullopt: no file yet
        std::optional<unsigned> Force;
        unsigned Expected;
    };
    // Without Force, a new file is expected to get 0644 and an existing one keeps its mode. Force
    // sets the mode in both cases.
    const Case cases[] = {
        {"new file", std::nullopt, std::nullopt, 0644},
        {"existing 0640 kept", 0640, std::nullopt, 0640},
        {"existing 0604 kept", 0604, std::nullopt, 0604},
        {"new file forced 0600", std::nullopt, 0600, 0600},
        {"existing 0666 forced 0600", 0666, 0600, 0600},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Each case uses its own file so earlier cases cannot affect later ones.
        const fs::path path = tmp.Root() / fs::path("f" + std::to_string(n++)).replace_extension(".ini");
        if (c.ExistingMode) {
            TTempFolders::WriteFile(path, "[Old]\n");
            // replace sets exactly the given bits, so the existing mode is known before UpdateFile
            // runs.
            fs::permissions(path, static_cast<fs::perms>(*c.ExistingMode), fs::perm_options::replace);
        }
        TVtIniFile ini(path.string());
        ini.WriteString("New", "k", "v");
        ini.UpdateFile(c.Force);
        EXPECT_EQ(ModeOf(path), c.Expected) << c.Name;
        EXPECT_EQ(TVtIniFile(path.string()).ReadString("New", "k", ""), "v") << c.Name;
    }
}

TEST(IniFile, FailedUpdateLeavesTheTargetAndNoTemporaryFile) {
    TTempFolders tmp;
    const fs::path path = tmp.Root() / "a.ini";
    TVtIniFile ini(path.string());
    ini.WriteString("A", "k", "v");
    // A directory in place of the file cannot be replaced, not even by root.
    fs::create_directory(path);
    // This file shows that the directory was neither removed nor replaced.
    TTempFolders::WriteFile(path / "inside", "keep");
    EXPECT_THROW(ini.UpdateFile(), EVtFileError);
    EXPECT_EQ(TTempFolders::ReadFile(path / "inside"), "keep");
    EXPECT_EQ(FolderNames(tmp.Root()), (std::vector<std::string>{"a.ini"}));
}

TEST(IniFile, FailedUpdateInReadOnlyFolderKeepsTheOldContent) {
    if (os::EffectiveUid() == 0) GTEST_SKIP() << "permission bits do not stop root";
    TTempFolders tmp;
    const fs::path dir = tmp.Root() / "ro";
    const fs::path path = dir / "a.ini";
    TTempFolders::WriteFile(path, "[Old]\nk=1\n");
    TVtIniFile ini(path.string());
    ini.WriteString("Old", "k", "2");
    // Read and search only, so nothing can be created in the folder and the target cannot be
    // replaced there.
    fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec, fs::perm_options::replace);
    EXPECT_THROW(ini.UpdateFile(), EVtFileError);
    // Write access is restored before the checks so that reading the folder and the later cleanup
    // work.
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
    EXPECT_EQ(TTempFolders::ReadFile(path), "[Old]\nk=1\n");
    EXPECT_EQ(FolderNames(dir), (std::vector<std::string>{"a.ini"}));
}

TEST(VtIniFile, LineNumbersFollowTheTextLastRead) {
    // Line 1 after the byte-order mark; CRLF, CR and LF each end one line.
    TVtIniFile ini = FromText(kBom + "; c\r\n[A]\rk=1\n\n  k = 2\r\nbare\n[b]\nx=3\n[a]\nz=4");
    EXPECT_EQ(ini.KeyLineNumber("a", "K"), 3);  // the first occurrence, the one read
    EXPECT_EQ(ini.KeyLineNumber("B", "x"), 8);
    EXPECT_EQ(ini.KeyLineNumber("A", "z"), 10);  // a section continued later
    EXPECT_EQ(ini.KeyLineNumber("A", "missing"), 0);
    EXPECT_EQ(ini.SectionLineNumbers("A"), (std::vector<int>{3, 5, 6, 10}));
    // A section's own line is its first "[name]" line.
    EXPECT_EQ(ini.SectionLineNumber("a"), 2);
    EXPECT_EQ(ini.SectionLineNumber("B"), 7);
    EXPECT_EQ(ini.SectionLineNumber("missing"), 0);
    ini.WriteString("New", "k", "v");
    // A section added by writing has no line in the text last read, so it reports 0.
    EXPECT_EQ(ini.SectionLineNumber("New"), 0);
    ini.WriteString("A", "k", "changed");
    ini.WriteString("A", "new", "v");
    EXPECT_EQ(ini.KeyLineNumber("A", "k"), 0);
    EXPECT_EQ(ini.KeyLineNumber("A", "new"), 0);
    EXPECT_EQ(ini.KeyLineNumber("A", "z"), 10);
}

}  // namespace
}  // namespace vt
