#pragma once
// The system log (syslog(3); journald receives it on systemd machines).

#include <string>
#include <string_view>

namespace vt::os {

enum class TSyslogLevel { Info, Warning, Error };

// Opens the system log for this process under `ident` (the name that every
// entry carries). The ident is process-wide: a second open replaces it.
void SyslogOpen(const std::string& ident);
// Writes one entry. The text is passed as data, never as a format.
void SyslogWrite(TSyslogLevel level, std::string_view text);
// Closes the system log.
void SyslogClose();

}  // namespace vt::os
