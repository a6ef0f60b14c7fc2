// Installing the program on this machine and removing it again. The installation copies the
// running program into the install folder and makes its shortcuts the Linux way: desktop entries
// "Kelvara" and "Kelvara 삭제" in a "NORVEX" menu folder, "Kelvara" on the desktop, the program's
// icon in the hicolor theme and, where the program runs as root, a polkit action so that the
// entries start it through pkexec. The uninstallation removes all of it, the program's settings
// and its start-at-logon registration. Plain C++: the question goes through a callback.
#pragma once
#include <filesystem>
#include <functional>
#include <string>

#include "install/integration_folders.h"
#include "platform/win_error.h"

namespace kelvara::install {

// A Yes/No question (text, caption); true for Yes.
using AskYesNo = std::function<bool(const std::string& text, const std::string& caption)>;

inline constexpr uint32_t kMsgAskInstall = 45;      // "Kelvara.exe 실행파일을 컴퓨터에 복사 합니다. ..."
inline constexpr uint32_t kMsgInstallCaption = 46;  // "프로그램 설치"
inline constexpr uint32_t kMsgUninstallWord = 47;   // "삭제"
inline constexpr uint32_t kMsgInstalled = 48;       // "프로그램이 설치 되었습니다."

struct InstallReport {
  bool declined = false;          // the user answered No: nothing was changed
  WinError error = ERROR_SUCCESS;  // the first step that failed
  std::string detail;             // what failed, for the message the caller shows
};

// Message 45 formatted with the install folder.
std::string InstallQuestionText();

// The installation: unless ask is empty (the silent "/INSTALL"), ask message 45 titled 46; then
// copy programFile into the install folder as "Kelvara.exe" and create the shortcuts. True when
// everything is in place; false when the user declined or a step failed (*report says which).
// Every file goes in under a temporary name and is renamed when whole.
bool Install(const std::filesystem::path& programFile, const AskYesNo& ask, InstallReport* report = nullptr);
// The same into the given folders (tests give folders of their own).
bool InstallInto(const IntegrationFolders& folders, const std::filesystem::path& programFile, const AskYesNo& ask,
                 InstallReport* report = nullptr);

// The running program's own file (/proc/self/exe).
std::filesystem::path RunningProgramFile();

// The menu entries, the menu folder and the icons (create) or their removal.
WinError ProgramShortcuts(const IntegrationFolders& folders, bool create);
// The desktop entry (create) or its removal. Quick Launch has no counterpart.
WinError DesktopShortcuts(const IntegrationFolders& folders, bool create);

// The uninstallation: every step is attempted whatever the previous ones gave — the shortcuts,
// the installed program, the install folders (only when empty), the start-at-logon registration,
// the remote server's firewall rule, and the keys SOFTWARE\NORVEX\KELVARA and SOFTWARE\NORVEX.
// The drivers, their services and HKLM\SYSTEM\Kelvara\Installation stay.
void Uninstall();
void UninstallFrom(const IntegrationFolders& folders);

// Starts a command line (at most 1023 characters) hidden, in the system folder, without waiting
// for it; true when it started. The child is reaped when it ends.
bool RunHidden(const std::string& commandLine);

// File names of what the installation writes, for tests and for the command-line tool.
inline constexpr char kDesktopEntryName[] = "norvex-kelvara.desktop";
inline constexpr char kUninstallEntryName[] = "norvex-kelvara-uninstall.desktop";
inline constexpr char kMenuDirectoryName[] = "norvex.directory";
inline constexpr char kMergedMenuName[] = "norvex-kelvara.menu";
inline constexpr char kIconName[] = "norvex-kelvara";
inline constexpr char kPolkitActionId[] = "com.norvex.kelvara.run";
inline constexpr char kPolkitActionFile[] = "com.norvex.kelvara.policy";

// A desktop entry's Exec value for an argument vector, quoted by the Desktop Entry rules (a
// program whose path holds "%" is started through env, as GLib-based desktops need).
std::string DesktopExecLine(const std::vector<std::string>& command);

}  // namespace kelvara::install
