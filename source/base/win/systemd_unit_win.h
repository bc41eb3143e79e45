#ifndef BASE_WIN_SYSTEMD_UNIT_WIN_H
#define BASE_WIN_SYSTEMD_UNIT_WIN_H

#include <optional>
#include <string>

#include "base/win/service_protocol_win.h"

namespace base::win {

// The service layer where systemd runs: each service is a unit file written from its
// ServiceConfig. The unit runs the program with its arguments (no shell), reports through
// sd_notify (the dispatcher sends READY=1 for RUNNING), is stopped with SIGTERM, and is
// restarted after a failure when the config has a restart delay. The config itself is kept in
// the unit as a comment, so that it reads back exactly.

// False when systemd cannot hold |config| (a unit name systemd refuses, a line break in a text,
// a relative program).
bool isValidSystemdConfig(const ServiceConfig& config);

// The unit file's text; empty when !isValidSystemdConfig(config).
std::string systemdUnitText(const ServiceConfig& config);

// The config written into a unit by systemdUnitText; nullopt for any other file.
std::optional<ServiceConfig> configFromSystemdUnit(const std::string& unit_text);

} // namespace base::win

#endif // BASE_WIN_SYSTEMD_UNIT_WIN_H
