#pragma once
// The command-line parser: turns the process's arguments into switches, each
// with an optional value ("-TCPPort=4000", "/Verbose"), and answers whether a
// switch is present and which value it carries.
//
// An argument is a switch when its first character is one of the switch
// characters; the switch name runs up to the first "=" and the value is
// everything after it. Other arguments are ignored. When a switch is given
// more than once, the last occurrence wins.
//
// The arguments are parsed on the first lookup, once; two threads that make
// the first lookup together are safe. After that every lookup only reads.

#include <bitset>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vt {

// Characters 0 to 255 that introduce a switch. A character above 255 is never
// a switch character.
using TVtSwitchChars = std::bitset<256>;

// The set of the characters of a UTF-8 text such as "-/"; characters above
// 255 are left out, since they can never be members.
TVtSwitchChars MakeSwitchChars(std::string_view chars);

// One parsed switch.
struct TVtCommandLineOption {
    std::string Switch;         // the name: after the first character, up to the option character
    char32_t SwitchChar = 0;    // the argument's first character
    char32_t OptionChar = U'='; // the option character in force when it was parsed
    std::string Option;         // the value after the first option character; "" when none
};

class TVtCommandLine {
public:
    // `args` are the arguments without the program name, in UTF-8; bytes that
    // are not valid UTF-8 are read as U+FFFD. Nothing is parsed yet.
    TVtCommandLine(std::vector<std::string> args, const TVtSwitchChars& switchChars, bool ignoreCase);
    TVtCommandLine(const TVtCommandLine&) = delete;
    TVtCommandLine& operator=(const TVtCommandLine&) = delete;

    // Index of the last item whose switch character is in `switchChars` and
    // whose name equals `aSwitch` (ignoring letter case with ASCII and Latin-1
    // folding when `ignoreCase`, else exactly); -1 when there is none. The
    // shorter forms use the instance's switch characters and case rule.
    int GetOptionIdx(std::string_view aSwitch) const;
    int GetOptionIdx(std::string_view aSwitch, const TVtSwitchChars& switchChars) const;
    int GetOptionIdx(std::string_view aSwitch, const TVtSwitchChars& switchChars, bool ignoreCase) const;

    bool FindOption(std::string_view aSwitch) const;
    bool FindOption(std::string_view aSwitch, const TVtSwitchChars& switchChars) const;
    bool FindOption(std::string_view aSwitch, const TVtSwitchChars& switchChars, bool ignoreCase) const;

    // The value of the switch; "" when it is missing or has no "=".
    std::string GetOption(std::string_view aSwitch) const;

    // The parsed items in argument order (parsing first when needed).
    int Count() const;
    // Throws EVtListError for an index outside the list.
    const TVtCommandLineOption& Item(int idx) const;
    const TVtCommandLineOption& operator[](int idx) const { return Item(idx); }

    // Changing these after the first lookup changes only which parsed items
    // later lookups accept, not which arguments were parsed. Not to be called
    // while another thread looks up.
    const TVtSwitchChars& SwitchChars() const { return FSwitchChars; }
    void SetSwitchChars(const TVtSwitchChars& value) { FSwitchChars = value; }
    bool IgnoreCase() const { return FIgnoreCase; }
    void SetIgnoreCase(bool value) { FIgnoreCase = value; }
    char32_t OptionChar() const { return FOptionChar; }

private:
    void FillCommandLine() const;
    const std::vector<TVtCommandLineOption>& Items() const;

    std::vector<std::string> FArgs;
    mutable std::once_flag FCommandLineFilled;
    mutable std::vector<TVtCommandLineOption> FItems;
    TVtSwitchChars FSwitchChars;
    const char32_t FOptionChar = U'=';
    bool FIgnoreCase;
};

// Builds the process's shared instance, with the switch characters "-" and
// "/" and letter case ignored. Meant for start-up, before anything consults
// VtCommandLine(). The argc/argv form leaves out argv[0], the program name.
// An instance that a later call replaces stays alive until the process ends,
// so references handed out earlier never dangle.
void InitVtCommandLine(std::vector<std::string> args);
void InitVtCommandLine(int argc, const char* const* argv);

// The shared instance; an empty one when InitVtCommandLine was never called.
TVtCommandLine& VtCommandLine();

}  // namespace vt
