// The installation and the uninstallation on a fresh machine root per case (HOME and the XDG
// folders inside it): the files they write and remove, checked by desktop-file-validate, xmllint
// and gio (which runs an entry's Exec line as a desktop would).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "install/autostart.h"
#include "install/deployment.h"
#include "install/installation.h"
#include "machine_root_fixture.h"
#include "platform/registry_store.h"
#include "platform/system_info.h"
#include "scheduler/launcher_unit.h"

namespace kelvara {
namespace {

using install::IntegrationFolders;
using testing::HaveTool;
using testing::ReadTextFile;
using testing::RunProcess;

// Every file (not folder) below folder, relative to it.
std::set<std::string> Files(const std::filesystem::path& folder) {
  std::set<std::string> names;
  std::error_code ec;
  // A missing folder sets ec at once and yields the empty set, so callers can compare with {}
  // whether the folder is gone or merely empty. An error on the way ends the walk with the names
  // found so far. A dangling link is not a directory and is therefore listed, which makes a
  // leftover unit link visible.
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec); !ec && it != decltype(it){};
       it.increment(ec))
    if (!it->is_directory()) names.insert(it->path().lexically_relative(folder).string());
  return names;
}

mode_t Mode(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// desktop-file-validate's complaints about a file, or "" when it has none.
std::string Validate(const std::filesystem::path& entry) {
  auto result = RunProcess({"desktop-file-validate", entry.string()});
  // The tool can exit with 0 and still print warnings or hints, so its output is returned in that
  // case too; a test that expects "" therefore rejects these as well.
  return result.exitCode == 0 ? result.out : "exit " + std::to_string(result.exitCode) + ": " + result.out + result.err;
}

std::string ExecLine(const std::filesystem::path& entry) {
  std::istringstream lines(ReadTextFile(entry));
  // The prefix counts only at position 0, so a TryExec= line does not match. The first match wins
  // and the five characters of "Exec=" are cut off; without such a line the result is "".
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("Exec=", 0) == 0) return line.substr(5);
  return {};
}

class InstallationTest : public testing::MachineRootTest {
 protected:
  void SetUp() override {
    // The base class sets up the machine root first, since RootPath and the folders computed from
    // HOME and the XDG variables depend on it. The source program lies in download, outside home,
    // so the listings of home below do not count it.
    MachineRootTest::SetUp();
    folders_ = install::CurrentIntegrationFolders();
    program_ = RootPath() / "download/Kelvara.exe";
    std::filesystem::create_directories(program_.parent_path());
    std::filesystem::copy_file("/bin/true", program_);
  }
  std::filesystem::path Installed() const { return folders_.programFolder / install::kProgramFileName; }
  std::vector<std::filesystem::path> Entries() const {
    return {folders_.applications / install::kDesktopEntryName, folders_.applications / install::kUninstallEntryName,
            folders_.desktopDirectories / install::kMenuDirectoryName, folders_.desktop / install::kDesktopEntryName};
  }
  IntegrationFolders folders_;
  std::filesystem::path program_;
};

// The units go to etc/systemd/user of the root, while the entries and the autostart go below home;
// later tests list the two places separately because of this split.
TEST_F(InstallationTest, FoldersOfAPrivateRootAreItsOwn) {
  EXPECT_FALSE(folders_.systemWide);
  EXPECT_EQ(folders_.programFolder, RootPath() / "opt/NORVEX/Kelvara");
  EXPECT_EQ(folders_.applications, RootPath() / "home/.local/share/applications");
  EXPECT_EQ(folders_.desktop, RootPath() / "home/Desktop");
  EXPECT_EQ(folders_.userUnits, RootPath() / "etc/systemd/user");
  EXPECT_EQ(folders_.autostart, RootPath() / "home/.config/autostart");
  EXPECT_TRUE(folders_.polkitActions.empty()) << "on a private root the entries start the program directly";
}

TEST_F(InstallationTest, InstallPlacesTheProgramAndValidEntries) {
  install::InstallReport report;
  ASSERT_TRUE(install::Install(program_, {}, &report)) << report.detail;
  EXPECT_TRUE(install::IsInstalled());
  EXPECT_EQ(ReadTextFile(Installed()), ReadTextFile(program_));
  EXPECT_EQ(Mode(Installed()), 0755u);
  EXPECT_EQ(Mode(folders_.desktop / install::kDesktopEntryName), 0755u) << "a desktop launcher must be executable";
  for (const auto& entry : Entries()) {
    SCOPED_TRACE(entry.string());
    ASSERT_TRUE(std::filesystem::exists(entry));
    if (HaveTool("desktop-file-validate")) {
      EXPECT_EQ(Validate(entry), "");
    }
  }
  const std::string main = ReadTextFile(folders_.applications / install::kDesktopEntryName);
  // The line breaks on both sides pin the whole line, so a longer name or a localized key such as
  // Name[ko]= does not match.
  EXPECT_NE(main.find("\nName=Kelvara\n"), std::string::npos) << main;
  const std::string uninstall = ReadTextFile(folders_.applications / install::kUninstallEntryName);
  EXPECT_NE(uninstall.find("\nName=Kelvara 삭제\n"), std::string::npos) << uninstall;
  EXPECT_EQ(ExecLine(folders_.applications / install::kUninstallEntryName), Installed().string() + " /UNINSTALL");
  EXPECT_EQ(ExecLine(folders_.applications / install::kDesktopEntryName), Installed().string());
  // The menu folder: the merged menu collects the entries' category under "NORVEX".
  const auto menu = folders_.mergedMenus / install::kMergedMenuName;
  if (HaveTool("xmllint")) {
    EXPECT_EQ(RunProcess({"xmllint", "--noout", menu.string()}).exitCode, 0);
  }
  // The menu and the entries are tied only by this category text; if one side changed alone, the
  // entries would drop out of the NORVEX menu.
  EXPECT_NE(ReadTextFile(menu).find("<Category>X-NORVEX</Category>"), std::string::npos);
  EXPECT_NE(main.find("Categories=System;X-NORVEX;"), std::string::npos);
#ifdef KELVARA_HAVE_ICONS
  for (int size : {16, 32, 48}) {
    const auto icon = folders_.iconTheme / (std::to_string(size) + "x" + std::to_string(size)) / "apps/norvex-kelvara.png";
    EXPECT_EQ(ReadTextFile(icon).substr(0, 8), "\x89PNG\r\n\x1a\n") << icon;
  }
#endif
  // Running it again replaces the program and writes the same files.
  const auto before = Files(RootPath() / "home");
  ASSERT_TRUE(install::Install(program_, {}, &report)) << report.detail;
  EXPECT_EQ(Files(RootPath() / "home"), before);
}

TEST_F(InstallationTest, TheQuestionNamesTheFolderAndNoChangesNothing) {
  std::string asked, caption;
  install::InstallReport report;
  // The second argument is the question: returning false declines, and the text and caption are
  // captured by reference for the checks below. An empty one, as {} in the other tests, installs
  // without asking.
  EXPECT_FALSE(install::Install(program_, [&](const std::string& text, const std::string& title) {
    asked = text;
    caption = title;
    return false;
  }, &report));
  EXPECT_TRUE(report.declined);
  EXPECT_NE(asked.find("경로 : " + folders_.programFolder.string() + "/\n"), std::string::npos) << asked;
  EXPECT_EQ(caption, "프로그램 설치");
  EXPECT_FALSE(std::filesystem::exists(folders_.programFolder));
  EXPECT_EQ(Files(RootPath() / "home"), std::set<std::string>{});
}

// The form for root on the system's machine root: entries start the program through pkexec, whose
// polkit action names the installed program.
TEST_F(InstallationTest, ThePkexecFormHasAWellFormedPolkitAction) {
  // Only the polkit folder differs from the private root: its being set selects the pkexec form,
  // and it still lies under the root, so the test needs no root rights.
  IntegrationFolders folders = folders_;
  folders.polkitActions = RootPath() / "usr/share/polkit-1/actions";
  install::InstallReport report;
  ASSERT_TRUE(install::InstallInto(folders, program_, {}, &report)) << report.detail;
  const auto action = folders.polkitActions / install::kPolkitActionFile;
  const std::string xml = ReadTextFile(action);
  EXPECT_NE(xml.find("<annotate key=\"org.freedesktop.policykit.exec.path\">" + Installed().string() + "</annotate>"),
            std::string::npos) << xml;
  EXPECT_NE(xml.find("<allow_active>auth_admin_keep</allow_active>"), std::string::npos);
  EXPECT_NE(xml.find("org.freedesktop.policykit.exec.allow_gui\">true<"), std::string::npos);
  const std::filesystem::path dtd = "/usr/share/polkit-1/policyconfig-1.dtd";
  if (HaveTool("xmllint") && std::filesystem::exists(dtd)) {
    auto valid = RunProcess({"xmllint", "--noout", "--dtdvalid", dtd.string(), action.string()});
    EXPECT_EQ(valid.exitCode, 0) << valid.err;
  }
  EXPECT_EQ(ExecLine(folders.applications / install::kDesktopEntryName), install::PkexecPath() + " " + Installed().string());
  if (HaveTool("desktop-file-validate")) {
    EXPECT_EQ(Validate(folders.applications / install::kDesktopEntryName), "");
  }
  install::UninstallFrom(folders);
  EXPECT_FALSE(std::filesystem::exists(action));
}

// A program folder with spaces, "%", "$", quotes and a backslash: gio runs the entry's Exec line as
// a desktop does, and the program it starts must be the installed file.
TEST_F(InstallationTest, ExecLinesAreQuotedByTheDesktopEntryRules) {
  if (!HaveTool("gio") || !HaveTool("desktop-file-validate")) GTEST_SKIP() << "gio or desktop-file-validate is missing";
  IntegrationFolders folders = folders_;
  // In an Exec line "%" starts a field code and is written "%%", and a space, "$", a quote or a
  // backslash needs quoting; a missed rule would start another path or split it.
  folders.programFolder = RootPath() / "opt/NORVEX 100% $HOME \"q\" back\\slash/Kelvara";
  const auto marker = RootPath() / "started";
  // The program becomes a script that records the path it was started by and its arguments, joined
  // by "|". Rewriting the file in place keeps the execute bits copied from /bin/true.
  std::ofstream(program_) << "#!/bin/sh\nprintf '%s|%s' \"$0\" \"$*\" > '" << marker.string() << "'\n";
  ASSERT_TRUE(install::InstallInto(folders, program_, {}));
  const auto uninstall = folders.applications / install::kUninstallEntryName;
  EXPECT_EQ(Validate(uninstall), "");
  auto run = RunProcess({"gio", "launch", uninstall.string()});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // gio may return before the started program has written the marker, so this waits in steps of
  // 0.1 s, at most 5 s.
  for (int i = 0; i < 50 && !std::filesystem::exists(marker); ++i) usleep(100000);
  EXPECT_EQ(ReadTextFile(marker), (folders.programFolder / "Kelvara.exe").string() + "|/UNINSTALL");
}

TEST_F(InstallationTest, AFailedStepIsReportedAndLeavesNoPartOfAFile) {
  // The menu entry's name is taken by a folder: that entry cannot go in, the others do.
  std::filesystem::create_directories(folders_.applications / install::kDesktopEntryName / "x");
  // The folder taking the entry's name has a child, so neither renaming a file over it nor a plain
  // remove can clear it.
  install::InstallReport report;
  // One failed entry makes the result false and sets an error, but it does not undo or hold back
  // the others: the program and the uninstall entry are in place.
  EXPECT_FALSE(install::Install(program_, {}, &report));
  EXPECT_NE(report.error, ERROR_SUCCESS);
  EXPECT_TRUE(install::IsInstalled());
  EXPECT_TRUE(std::filesystem::exists(folders_.applications / install::kUninstallEntryName));
  // Only the last path component is looked at, since folders such as .local and .config start with
  // a dot by right.
  for (const auto& name : Files(RootPath() / "home"))
    EXPECT_NE(std::filesystem::path(name).filename().string()[0], '.') << "a temporary file left behind: " << name;
  // A program that cannot be read: nothing half-copied stays in the install folder.
  std::filesystem::remove_all(folders_.applications / install::kDesktopEntryName);
  EXPECT_FALSE(install::Install(RootPath() / "missing.exe", {}, &report));
  EXPECT_EQ(report.error, ERROR_FILE_NOT_FOUND);
  // Kelvara.exe is still there from the first installation above; the failed second one neither
  // removed it nor left another file beside it.
  EXPECT_EQ(Files(folders_.programFolder), std::set<std::string>{"Kelvara.exe"});
}

class UninstallationTest : public InstallationTest {
 protected:
  RegistryStore store_;
  void WriteString(const char* key, const char* name, const std::string& value) {
    // The size counts the terminating zero, which belongs to REG_SZ data. A failing ASSERT leaves
    // only this helper, not the test that called it.
    ASSERT_EQ(store_.WriteValue(RegRoot::LocalMachine, key, name, REG_SZ, value.c_str(),
                                static_cast<uint32_t>(value.size() + 1)), 0u);
  }
  bool KeyExists(const char* key) {
    std::shared_ptr<RegistryHive> hive;
    if (RegistryHive::OpenMachine(&hive)) return false;
    return hive->KeyExists(RegRoot::LocalMachine, key);
  }
};

constexpr const char* kFirewallRules =
    "SYSTEM\\CurrentControlSet\\Services\\SharedAccess\\Parameters\\FirewallPolicy\\FirewallRules";

TEST_F(UninstallationTest, RemovesEverythingItsInstallationAndStartAtLogonMade) {
  ASSERT_TRUE(install::Install(program_, {}));
  ASSERT_TRUE(scheduler::SetLauncherUnit(Installed().string()));
  WriteString(kPlatformSettingsKey, "WindowsVersion", "5.1");
  install::SchedulerBinding binding;
  ASSERT_TRUE(binding.EnableAutostart()) << "the Run value and its autostart entry";
  // Checked before the uninstallation, so that the empty folders afterwards show a removal and not
  // an autostart that was never set up.
  ASSERT_TRUE(std::filesystem::exists(folders_.autostart / install::kAutostartEntryName));
  WriteString(kKelvaraKey, "AppPath", program_.string());
  WriteString(kMakerKey, "Other", "a value of another NORVEX program");
  WriteString("SYSTEM\\Kelvara\\Installation", "WebHost", "example.invalid");
  const auto netsh = testing::BuildPath("src/remote/netsh/netsh");
  const bool haveNetsh = std::filesystem::exists(netsh);
  if (haveNetsh) {
    std::filesystem::copy_file(netsh, Machine().SystemDir() / "netsh");
    WriteString(kFirewallRules, "Kelvara.Remote", "v2.10|Action=Allow|Active=TRUE|Dir=In|Name=Kelvara.Remote|");
  }
  ::chmod(Installed().c_str(), 0444);

  install::Uninstall();

  EXPECT_FALSE(std::filesystem::exists(Installed())) << "a read-only program file goes too";
  // NORVEX is the parent of the program folder and holds nothing else here, so the uninstallation
  // has to remove both levels.
  EXPECT_FALSE(std::filesystem::exists(RootPath() / "opt/NORVEX"));
  EXPECT_EQ(Files(RootPath() / "home"), std::set<std::string>{}) << "no file of ours in the XDG folders";
  EXPECT_EQ(Files(RootPath() / "etc/systemd/user"), std::set<std::string>{}) << "no unit, no link";
  char value[260];
  EXPECT_FALSE(store_.ReadValue(RegRoot::LocalMachine, install::kRunKey, install::kRunValueName, value, sizeof value));
  EXPECT_FALSE(KeyExists(kKelvaraKey));
  EXPECT_FALSE(KeyExists(kMakerKey)) << "another value under SOFTWARE\\NORVEX goes with the key";
  EXPECT_TRUE(store_.ReadValue(RegRoot::LocalMachine, "SYSTEM\\Kelvara\\Installation", "WebHost", value, sizeof value))
      << "existing volumes need the installation settings";
  if (haveNetsh) {
    EXPECT_FALSE(store_.ReadValue(RegRoot::LocalMachine, kFirewallRules, "Kelvara.Remote", value, sizeof value))
        << "the remote server's firewall rule goes";
  }
}

// AppPath names the program in the download folder, yet that file must survive: the registry value
// is deleted without being followed. The foreign entry shows that the menu folder is not emptied
// wholesale.
TEST_F(UninstallationTest, NeverInstalledDeletesOnlyTheSettings) {
  WriteString(kKelvaraKey, "AppPath", program_.string());
  const auto foreign = folders_.applications / "other.desktop";
  std::filesystem::create_directories(foreign.parent_path());
  std::ofstream(foreign) << "[Desktop Entry]\n";
  install::Uninstall();
  EXPECT_FALSE(KeyExists(kKelvaraKey));
  EXPECT_EQ(Files(RootPath() / "home"), std::set<std::string>{".local/share/applications/other.desktop"});
  EXPECT_TRUE(std::filesystem::exists(program_));
}

TEST_F(UninstallationTest, AFolderWithOtherFilesStays) {
  ASSERT_TRUE(install::Install(program_, {}));
  // Only the installed program goes; this extra file keeps the program folder from being removed,
  // in contrast to the full uninstallation above, where the folder ends up empty and goes.
  std::ofstream(folders_.programFolder / "notes.txt") << "mine";
  install::Uninstall();
  EXPECT_FALSE(install::IsInstalled());
  EXPECT_EQ(Files(folders_.programFolder), std::set<std::string>{"notes.txt"});
}

}  // namespace
}  // namespace kelvara
