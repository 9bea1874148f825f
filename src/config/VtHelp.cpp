/*
 * Finds and opens help pages. LookUpHelpTopic builds the page's file name and decides Found or
 * Missing, and ShowHelpTopic turns that into an error text or a call to the Open action. Its
 * one-argument form supplies actions that test the disk, start xdg-open and print to standard
 * error. Started opener process IDs are kept in gOpeners under gOpenerLock, and every later start
 * or CloseHelp drops those that have ended.
 */
#include "config/VtHelp.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <mutex>
#include <vector>

#include "config/VantrelPlatform.h"
#include "platform/VtOs.h"
#include "platform/VtOsProcess.h"

namespace vt {
namespace {

std::mutex gOpenerLock;
std::vector<int32_t> gOpeners;  // the xdg-open processes not yet collected

void CollectOpeners() {
    // A zero-timeout wait returns a value only for a process that has ended, so openers still
    // running stay in the list.
    std::erase_if(gOpeners, [](int32_t pid) { return os::WaitProcess(pid, std::chrono::milliseconds(0)).has_value(); });
}

}  // namespace

TVtHelpLookup LookUpHelpTopic(std::string_view installPath, std::string_view topic,
                              const std::function<bool(const std::string&)>& fileExists) {
    TVtHelpLookup r;
    if (installPath.empty()) return r;
    std::string name(topic);
    // Only ASCII A-Z is lowered: for install "/opt/vt" and topic "Setup" the file is
    // "/opt/vt/share/doc/vantrel/setup.html".
    for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    std::string folder(installPath);
    if (folder.back() != '/') folder.push_back('/');
    r.File = folder + VtHelpSubPath + name + ".html";
    // A topic is a page name, never a way into another folder.
    const bool plain = !name.empty() && name.find_first_of(std::string_view("/\0", 2)) == std::string::npos;
    // For a name that is not plain the && skips fileExists, so no path built from it is ever
    // tested.
    r.Kind = plain && fileExists(r.File) ? TVtHelpLookup::Found : TVtHelpLookup::Missing;
    return r;
}

std::string HelpFileNotFoundText(const std::string& file) {
    return "Vantrel Help File (" + file + ") could not be found.";
}

bool ShowHelpTopic(std::string_view topic, std::string_view installPath, const TVtHelpActions& actions) {
    const TVtHelpLookup page = LookUpHelpTopic(installPath, topic, actions.FileExists);
    switch (page.Kind) {
        case TVtHelpLookup::NoInstallation:
            return false;
        case TVtHelpLookup::Missing:
            actions.ShowError(HelpFileNotFoundText(page.File));
            return false;
        case TVtHelpLookup::Found:
            break;
    }
    std::string error;
    if (actions.Open(page.File, error)) return true;
    actions.ShowError("The help page " + page.File + " could not be opened: " + error);
    return false;
}

bool ShowHelpTopic(std::string_view topic) {
    TVtHelpActions actions;
    actions.FileExists = [](const std::string& f) { return os::FileExists(f); };
    actions.Open = [](const std::string& file, std::string& error) {
        try {
            os::TProcessOptions options;
            options.Detached = true;
            options.StdinFile = "/dev/null";
            // A throw from starting the process, or from recording its ID, is caught below and
            // reported as false with what() as the reason.
            const int32_t pid = os::StartProcess({"xdg-open", file}, options);
            std::lock_guard lock(gOpenerLock);
            CollectOpeners();
            gOpeners.push_back(pid);
            return true;
        } catch (const std::exception& e) {
            error = e.what();
            return false;
        }
    };
    actions.ShowError = [](const std::string& text) {
        std::fputs(text.c_str(), stderr);
        std::fputc('\n', stderr);
    };
    return ShowHelpTopic(topic, GetInstallPath(), actions);
}

void CloseHelp() {
    std::lock_guard lock(gOpenerLock);
    CollectOpeners();
}

}  // namespace vt
