#pragma once
// Help topics: HTML pages installed under <install>/share/doc/vantrel/, one
// file per topic, "<topic with A-Z lower-cased>.html". ShowHelpTopic opens a
// page with xdg-open (the user's browser); a page that is missing is reported
// on standard error as
//   Vantrel Help File (<full file name>) could not be found.
// Without an installation folder nothing happens at all.

#include <functional>
#include <string>
#include <string_view>

namespace vt {

inline constexpr const char* VtHelpSubPath = "share/doc/vantrel/";

struct TVtHelpLookup {
    enum TKind { NoInstallation, Found, Missing } Kind = NoInstallation;
    std::string File;  // the page's full name (Found and Missing)
};

// Where the page of a topic is, and whether it is there. A topic that is
// empty or holds "/" or a NUL names no page: it is reported as missing.
TVtHelpLookup LookUpHelpTopic(std::string_view installPath, std::string_view topic,
                              const std::function<bool(const std::string&)>& fileExists);

// The text shown for a page that is missing.
std::string HelpFileNotFoundText(const std::string& file);

struct TVtHelpActions {
    std::function<bool(const std::string&)> FileExists;
    // Opens a page; false (with the reason in `error`) when it could not.
    std::function<bool(const std::string& file, std::string& error)> Open;
    std::function<void(const std::string& text)> ShowError;
};

// Opens the page of a topic. True when a page was handed to the opener.
bool ShowHelpTopic(std::string_view topic, std::string_view installPath, const TVtHelpActions& actions);
// With GetInstallPath, xdg-open and standard error.
bool ShowHelpTopic(std::string_view topic);
// Collects the opener started last when it has ended. The page itself stays
// open: it belongs to the user's browser.
void CloseHelp();

}  // namespace vt
