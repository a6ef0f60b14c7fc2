// The installation and the uninstallation. The Windows shortcuts become desktop entries: the
// start menu's "NORVEX" group is a menu folder (a ".directory" file and a merged ".menu" that
// collects the entries of category X-NORVEX), the desktop shortcut a launcher on the XDG desktop.
#include "install/installation.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <span>
#include <thread>

#include "install/autostart.h"
#include "install/deployment.h"
#include "install/deployment_internal.h"
#include "platform/machine_root.h"
#include "platform/message_catalogue.h"
#include "platform/process.h"
#include "platform/registry_store.h"

// The program's icon (resource 128) as PNG files, embedded beside the cabinet by kelvara_cabinet;
// a program linked without it installs no icon files.
extern "C" {
#define KELVARA_ICON(size)                                                    \
  extern const uint8_t kelvara_icon_##size##_start[] __attribute__((weak)); \
  extern const uint8_t kelvara_icon_##size##_end[] __attribute__((weak));
KELVARA_ICON(16)
KELVARA_ICON(32)
KELVARA_ICON(48)
#undef KELVARA_ICON
}

namespace kelvara::install {

namespace {

constexpr size_t kMaxHiddenCommandLine = 1023;
constexpr uint32_t kFirewallWaitMs = 5000;
constexpr char kFirewallRuleName[] = "Kelvara.Remote";  // the remote server's inbound rule
constexpr char kMenuCategory[] = "X-NORVEX";
constexpr char kProgramName[] = "Kelvara";

struct EmbeddedIcon {
  int size;
  const uint8_t* start;
  const uint8_t* end;
};
const EmbeddedIcon kIcons[] = {{16, kelvara_icon_16_start, kelvara_icon_16_end},
                               {32, kelvara_icon_32_start, kelvara_icon_32_end},
                               {48, kelvara_icon_48_start, kelvara_icon_48_end}};

std::filesystem::path IconFile(const IntegrationFolders& folders, int size) {
  const std::string dimension = std::to_string(size) + "x" + std::to_string(size);
  return folders.iconTheme / dimension / "apps" / (std::string(kIconName) + ".png");
}

// A desktop entry value of type string: backslash, newline, tab and carriage return escaped.
std::string EscapeString(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

std::string XmlEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::filesystem::path InstalledProgram(const IntegrationFolders& folders) {
  return folders.programFolder / kProgramFileName;
}

std::string ProgramEntry(const IntegrationFolders& folders, const std::string& name,
                         const std::vector<std::string>& arguments) {
  const std::string program = InstalledProgram(folders).string();
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Version=1.4\n"
         "Name=" + EscapeString(name) + "\n"
         "Comment=Encrypted hidden secure volumes on USB and fixed disks\n"
         "Exec=" + DesktopExecLine(LaunchArguments(folders, program, arguments)) + "\n"
         "Icon=" + std::string(kIconName) + "\n"
         "Terminal=false\n"
         "Categories=System;" + kMenuCategory + ";\n";
}

std::string MenuDirectoryEntry() {
  return "[Desktop Entry]\n"
         "Type=Directory\n"
         "Version=1.4\n"
         "Name=NORVEX\n"
         "Icon=" + std::string(kIconName) + "\n";
}

std::string MergedMenu() {
  return "<!DOCTYPE Menu PUBLIC \"-//freedesktop//DTD Menu 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/menu-spec/1.0/menu.dtd\">\n"
         "<Menu>\n"
         "  <Name>Applications</Name>\n"
         "  <Menu>\n"
         "    <Name>NORVEX</Name>\n"
         "    <Directory>" + std::string(kMenuDirectoryName) + "</Directory>\n"
         "    <Include>\n"
         "      <Category>" + kMenuCategory + "</Category>\n"
         "    </Include>\n"
         "  </Menu>\n"
         "</Menu>\n";
}

// The polkit action pkexec checks before it starts the installed program as root: the
// administrator's password, kept for a while, and the display passed on to the program.
std::string PolkitAction(const IntegrationFolders& folders) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE policyconfig PUBLIC \"-//freedesktop//DTD PolicyKit Policy Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/PolicyKit/1/policyconfig.dtd\">\n"
         "<policyconfig>\n"
         "  <vendor>NORVEX</vendor>\n"
         "  <action id=\"" + std::string(kPolkitActionId) + "\">\n"
         "    <description>Run Kelvara</description>\n"
         "    <message>Kelvara manages disks and secure volumes and needs the administrator's password</message>\n"
         "    <message xml:lang=\"ko\">Kelvara 프로그램을 실행하려면 관리자 암호가 필요합니다</message>\n"
         "    <icon_name>" + std::string(kIconName) + "</icon_name>\n"
         "    <defaults>\n"
         "      <allow_any>auth_admin</allow_any>\n"
         "      <allow_inactive>auth_admin</allow_inactive>\n"
         "      <allow_active>auth_admin_keep</allow_active>\n"
         "    </defaults>\n"
         "    <annotate key=\"org.freedesktop.policykit.exec.path\">" + XmlEscape(InstalledProgram(folders).string()) +
         "</annotate>\n"
         "    <annotate key=\"org.freedesktop.policykit.exec.allow_gui\">true</annotate>\n"
         "  </action>\n"
         "</policyconfig>\n";
}

// Keeps the first failure of a row of steps that all run.
void Note(InstallReport* report, WinError err, const std::filesystem::path& file) {
  if (err == ERROR_SUCCESS || !report || report->error != ERROR_SUCCESS) return;
  report->error = err;
  report->detail = "cannot write " + file.string();
}

WinError Write(const std::filesystem::path& file, const std::string& text, unsigned mode, WinError* first) {
  WinError err = WriteFileAtomically(file, text, mode);
  if (err != ERROR_SUCCESS && *first == ERROR_SUCCESS) *first = err;
  return err;
}

// The program file under a temporary name, renamed over the installed one when whole: a running
// installed copy keeps its image, and installing the installed file itself loses nothing.
WinError PlaceProgram(const IntegrationFolders& folders, const std::filesystem::path& programFile) {
  CreateFolderTree(folders.programFolder);
  const std::filesystem::path target = InstalledProgram(folders);
  const std::filesystem::path temporary = folders.programFolder / ("." + std::string(kProgramFileName) + ".new");
  WinError err = internal::CopyReplacing(programFile, temporary);
  if (err != ERROR_SUCCESS) return err;
  ::chmod(temporary.c_str(), 0755);
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    err = LastWinError();
    ::unlink(temporary.c_str());
  }
  return err;
}

}  // namespace

std::string DesktopExecLine(const std::vector<std::string>& command) {
  static constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  // GLib looks the program up before it expands "%%", so a program whose path holds "%" is
  // started through env, which gets the path as an argument.
  std::vector<std::string> argv = command;
  if (!argv.empty() && argv[0].find('%') != std::string::npos) argv.insert(argv.begin(), "env");
  std::string line;
  for (const std::string& argument : argv) {
    if (!line.empty()) line += ' ';
    std::string word;
    const bool quote = argument.empty() || argument.find_first_of(kReserved) != std::string::npos;
    for (char c : argument) {
      if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) word += '\\';
      word += c;
      if (c == '%') word += '%';  // a literal percent sign, not a field code
    }
    line += quote ? "\"" + word + "\"" : word;
  }
  // The quoting rule works on the value after the string escapes are undone.
  return EscapeString(line);
}

std::filesystem::path RunningProgramFile() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec);
}

std::string InstallQuestionText() {
  const std::string format = GetMessageText(kMsgAskInstall);
  const std::string folder = InstallFolder().string() + "/";
  std::vector<char> text(format.size() + folder.size() + 1);
  std::snprintf(text.data(), text.size(), format.c_str(), folder.c_str());
  return text.data();
}

WinError ProgramShortcuts(const IntegrationFolders& folders, bool create) {
  const std::filesystem::path entry = folders.applications / kDesktopEntryName;
  const std::filesystem::path uninstall = folders.applications / kUninstallEntryName;
  const std::filesystem::path directory = folders.desktopDirectories / kMenuDirectoryName;
  const std::filesystem::path menu = folders.mergedMenus / kMergedMenuName;
  if (!create) {
    for (const auto& file : {entry, uninstall, directory, menu}) RemovePath(file);
    for (const EmbeddedIcon& icon : kIcons) RemovePath(IconFile(folders, icon.size));
    if (!folders.polkitActions.empty()) RemovePath(folders.polkitActions / kPolkitActionFile);
    return ERROR_SUCCESS;
  }
  WinError first = ERROR_SUCCESS;
  // The icons and the polkit action first: an entry never names what is not there yet.
  for (const EmbeddedIcon& icon : kIcons) {
    if (!icon.start || !icon.end || icon.end <= icon.start) continue;
    Write(IconFile(folders, icon.size), std::string(reinterpret_cast<const char*>(icon.start),
                                                    static_cast<size_t>(icon.end - icon.start)), 0644, &first);
  }
  if (!folders.polkitActions.empty())
    Write(folders.polkitActions / kPolkitActionFile, PolkitAction(folders), 0644, &first);
  Write(directory, MenuDirectoryEntry(), 0644, &first);
  Write(menu, MergedMenu(), 0644, &first);
  Write(entry, ProgramEntry(folders, kProgramName, {}), 0644, &first);
  const std::string uninstallName = std::string(kProgramName) + " " + GetMessageText(kMsgUninstallWord);
  Write(uninstall, ProgramEntry(folders, uninstallName, {"/UNINSTALL"}), 0644, &first);
  return first;
}

WinError DesktopShortcuts(const IntegrationFolders& folders, bool create) {
  const std::filesystem::path entry = folders.desktop / kDesktopEntryName;
  if (!create) return RemovePath(entry) ? ERROR_SUCCESS : LastWinError();
  // A launcher on the desktop must be executable for file managers to run it.
  return WriteFileAtomically(entry, ProgramEntry(folders, kProgramName, {}), 0755);
}

bool InstallInto(const IntegrationFolders& folders, const std::filesystem::path& programFile, const AskYesNo& ask,
                 InstallReport* report) {
  InstallReport local;
  if (!report) report = &local;
  *report = {};
  if (ask && !ask(InstallQuestionText(), GetMessageText(kMsgInstallCaption))) {
    report->declined = true;
    return false;
  }
  if (WinError err = PlaceProgram(folders, programFile)) {
    report->error = err;
    report->detail = "cannot copy " + programFile.string() + " to " + InstalledProgram(folders).string();
  }
  // The shortcuts are made even when the program file could not be replaced (an old one stays).
  WinError err = ProgramShortcuts(folders, true);
  Note(report, err, folders.applications);
  err = DesktopShortcuts(folders, true);
  Note(report, err, folders.desktop / kDesktopEntryName);
  return report->error == ERROR_SUCCESS;
}

bool Install(const std::filesystem::path& programFile, const AskYesNo& ask, InstallReport* report) {
  return InstallInto(CurrentIntegrationFolders(), programFile, ask, report);
}

void UninstallFrom(const IntegrationFolders& folders) {
  ProgramShortcuts(folders, false);
  DesktopShortcuts(folders, false);
  RemovePath(InstalledProgram(folders));  // read-only or not: unlinking needs only the folder
  RemoveFolderIfEmpty(folders.programFolder);
  RemoveFolderIfEmpty(folders.programFolder.parent_path());
  // Left behind, these would start a deleted program at every logon and keep a port open.
  RemoveAutostartRegistration();
  uint32_t exitCode = 0;  // not looked at: a machine without the rule has nothing to delete
  RunAndWait("netsh advfirewall firewall delete rule name=\"" + std::string(kFirewallRuleName) + "\"",
                   MachineRoot::Current().SystemDir(), kFirewallWaitMs, &exitCode);
  RegistryStore store;
  store.DeleteKeyTree(RegRoot::LocalMachine, kKelvaraKey);
  store.DeleteKeyTree(RegRoot::LocalMachine, kMakerKey);
}

void Uninstall() { UninstallFrom(CurrentIntegrationFolders()); }

bool RunHidden(const std::string& commandLine) {
  if (commandLine.empty() || commandLine.size() > kMaxHiddenCommandLine) return false;
  pid_t pid = -1;
  if (StartCommandLine(commandLine, MachineRoot::Current().SystemDir(), true, &pid) != ERROR_SUCCESS) return false;
  std::thread([pid] {
    uint32_t code = 0;
    WaitForProcess(pid, kWaitInfinite, &code);
  }).detach();
  return true;
}

}  // namespace kelvara::install
