#pragma once
// The help on destination strings, made from the transporter classes' own
// option tables, so that every class and option appears with its type,
// default and help text: as an HTML page, or as text for a terminal.

#include <string>
#include <string_view>
#include <span>

#include "transporters/VtTransporters.h"

namespace vt {

// A whole HTML page for the given classes.
std::string DestinationsHelpPage(std::span<const TVtTransporterClass> classes);
std::string DestinationsHelpPage();  // TransporterClasses()

// The same for reading in a terminal: plain text, wrapped to 79 columns,
// each destination with its options (type, default, meaning) and examples.
std::string DestinationsHelpText(std::span<const TVtTransporterClass> classes);
std::string DestinationsHelpText();  // TransporterClasses()

// Text made safe for HTML element content and attribute values.
std::string HtmlEscape(std::string_view text);

}  // namespace vt
