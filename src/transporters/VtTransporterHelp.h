#pragma once
// The help page on destination strings, made from the transporter classes'
// own option tables, so that every class and option appears with its type,
// default and help text.

#include <string>
#include <string_view>
#include <span>

#include "transporters/VtTransporters.h"

namespace vt {

// A whole HTML page for the given classes.
std::string DestinationsHelpPage(std::span<const TVtTransporterClass> classes);
std::string DestinationsHelpPage();  // TransporterClasses()

// Text made safe for HTML element content and attribute values.
std::string HtmlEscape(std::string_view text);

}  // namespace vt
