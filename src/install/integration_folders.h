// Where the installation and the start-at-logon registration put their files on a Linux desktop,
// and how they write them. The program's own rule for the install folder (program files +
// "NORVEX/Kelvara") decides the scope: root on the system's machine root installs for every user
// (/opt, /usr/share, /etc); any other process installs for its own user (the XDG folders of the
// environment). Shared by the install module and the scheduler library.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win_error.h"

namespace kelvara::install {

struct IntegrationFolders {
  bool systemWide = false;              // root on the system's machine root
  std::filesystem::path programFolder;  // program files + "NORVEX/Kelvara"
  std::filesystem::path applications;   // menu entries (the start menu's programs)
  std::filesystem::path desktopDirectories;  // the menu folder's ".directory" file
  std::filesystem::path mergedMenus;    // the ".menu" file that puts the entries in that folder
  std::filesystem::path iconTheme;      // the hicolor theme
  std::filesystem::path desktop;        // the XDG desktop folder
  std::filesystem::path polkitActions;  // empty: the entries start the program directly
  std::filesystem::path userUnits;      // systemd user units for every user of this root
  std::filesystem::path autostart;      // XDG autostart entries
};

// The folders for this process: on the system's machine root as root the system's own folders;
// otherwise the XDG folders of HOME/XDG_DATA_HOME/XDG_CONFIG_HOME/XDG_DESKTOP_DIR. The user-unit
// folder of a private root (KELVARA_ROOT set) is <root>/etc/systemd/user, that of a user's
// default root the user's own $XDG_CONFIG_HOME/systemd/user.
IntegrationFolders CurrentIntegrationFolders();

// The argument vector that starts program with arguments as the desktop should: through pkexec
// (which asks for the administrator's password the desktop's way) when the folders have a polkit
// action folder, directly otherwise.
std::vector<std::string> LaunchArguments(const IntegrationFolders& folders, const std::string& program,
                                         const std::vector<std::string>& arguments = {});
// pkexec as found on PATH, else /usr/bin/pkexec.
std::string PkexecPath();

// Writes the whole text to a temporary name beside path and renames it into place (mode as
// given): a reader sees the old file or the new one, never a part. Missing folders are created.
WinError WriteFileAtomically(const std::filesystem::path& path, std::string_view text, unsigned mode = 0644);
// Replaces link with a symbolic link to target, the same way.
WinError ReplaceSymlink(const std::filesystem::path& link, const std::filesystem::path& target);
// Removes a file or link; true when none is there afterwards.
bool RemovePath(const std::filesystem::path& path);
// Removes a folder when it is empty (anything in it keeps it).
void RemoveFolderIfEmpty(const std::filesystem::path& folder);

// ASCII letters compared without regard to case.
bool EqualsIgnoringCase(std::string_view a, std::string_view b);

}  // namespace kelvara::install
