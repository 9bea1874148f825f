#pragma once
// The keys of the settings file "VtDispatcher.ini" in one table: their
// sections, defaults and what each one does. The commented template that the
// first start writes is made from it, and the settings check takes from it
// which sections and keys are known, so the two never drift apart.
//
// Two sections take keys of any name besides their listed ones: [Categories]
// (one key per category) and [NamedPaths] (one key per folder variable). Any
// other section is a destination alias when it has "DestinationDetails".

#include <span>
#include <string>
#include <string_view>

namespace vt {

struct TVtSettingsSection {
    std::string_view Name;
    bool AnyKey;  // every key name is taken (categories, folder variables)
    std::string_view Explanation;
    // Commented example lines written below the keys, without the ";".
    std::span<const std::string_view> Examples;
};

struct TVtSettingsKey {
    std::string_view Section;
    std::string_view Name;
    std::string_view Default;  // as the template writes it
    std::string_view Explanation;
    // When set, the template shows the key commented out with this value
    // (a feature that is off unless given one), instead of the default.
    std::string_view Example = {};
};

// In the template's order.
std::span<const TVtSettingsSection> VtSettingsSections();
std::span<const TVtSettingsKey> VtSettingsKeys();

// The known section of that name (letter case ignored), or nullptr.
const TVtSettingsSection* FindSettingsSection(std::string_view name);
// Whether `key` is one of the section's listed keys (letter case ignored).
bool IsListedSettingsKey(std::string_view section, std::string_view key);

// The key an alias section carries its destination string in.
inline constexpr std::string_view VtAliasKey = "DestinationDetails";

// The template: UTF-8 with the byte-order mark and CRLF line ends; comment
// lines start with ";". Without a folder, loading it gives exactly the
// defaults. With
// `logsFolder` (a service's template) the folder variable "Logs" names that
// folder (an uncommented line) instead of being a commented example, and
// "RestrictFolders" is 1 so that log files stay inside it; the caller makes
// sure the folder holds no line break (see IsUsableTemplateFolder).
std::string VtSettingsTemplate(std::string_view logsFolder = {});
// An absolute folder path without control characters, so that it stays one
// line of the template.
bool IsUsableTemplateFolder(std::string_view folder);

}  // namespace vt
