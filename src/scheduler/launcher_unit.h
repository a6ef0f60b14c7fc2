// The logon task "Kelvara Launcher" as a systemd user unit: kelvara-launcher.service, wanted by
// graphical-session.target, in the user-unit folder for every user of the machine root and enabled
// through its ".wants" link (what `systemctl --global enable` makes). It starts the given program
// at every graphical logon, through pkexec where the program runs as root. The Chronar library
// exports these three operations; the uninstallation removes the unit with the same code.
#pragma once
#include <filesystem>
#include <string>

namespace kelvara::scheduler {

inline constexpr char kLauncherUnitName[] = "kelvara-launcher.service";
inline constexpr char kLogonTarget[] = "graphical-session.target";

// Where the unit and its link live for this process (see install/integration_folders.h).
std::filesystem::path LauncherUnitFile();
std::filesystem::path LauncherWantsLink();

// The unit's text for programPath; throughPkexec prefixes pkexec. Paths are quoted by systemd's
// rules, so spaces, "%" and "$" in them reach the program unchanged.
std::string RenderLauncherUnit(const std::string& programPath, bool throughPkexec);

// Deletes any old unit, writes the new one and enables it. True when both are in place; false
// also for a path systemd cannot start (quotes, backslashes or control characters in it).
bool SetLauncherUnit(const std::string& programPath);
// Removes the link and the unit; true when neither is left (also when there was none).
bool DeleteLauncherUnit();
// True when the unit exists, is enabled, starts programPath (compared without regard to case)
// and has the settings SetLauncherUnit gives it: no run-time limit, no power or network
// condition, wanted by the logon target.
bool CheckLauncherUnit(const std::string& programPath);

}  // namespace kelvara::scheduler
