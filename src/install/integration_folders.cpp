// The folder rules of the installation and the atomic file writing its files need.
#include "install/integration_folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <random>

#include "platform/machine_root.h"
#include "platform/unique_fd.h"

namespace kelvara::install {

namespace {

// An unset variable and one set to nothing both come back as an empty string, so callers need only
// one test.
std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? value : "";
}

std::filesystem::path Home() {
  std::string home = Env("HOME");
  return home.empty() ? std::filesystem::path("/root") : std::filesystem::path(home);
}

std::filesystem::path XdgFolder(const char* variable, const char* fallbackUnderHome) {
  std::string value = Env(variable);
  return value.empty() ? Home() / fallbackUnderHome : std::filesystem::path(value);
}

// XDG_DESKTOP_DIR from the environment or from user-dirs.dirs ("$HOME/Desktop" form), else ~/Desktop.
std::filesystem::path DesktopFolder() {
  if (std::string value = Env("XDG_DESKTOP_DIR"); !value.empty()) return value;
  std::ifstream dirs(XdgFolder("XDG_CONFIG_HOME", ".config") / "user-dirs.dirs");
  for (std::string line; std::getline(dirs, line);) {
    const std::string key = "XDG_DESKTOP_DIR=\"";
    // The size test asks for one character more than the 17 of the key. Without it, a line holding
    // just the key would pass its opening quote off as the closing one, and the length computed
    // below would wrap around.
    if (line.rfind(key, 0) != 0 || line.size() < key.size() + 1 || line.back() != '"') continue;
    std::string value = line.substr(key.size(), line.size() - key.size() - 1);
    // With HOME at /home/user, "$HOME/Desktop" loses its first five characters and becomes
    // "/home/user/Desktop".
    if (value.rfind("$HOME", 0) == 0) return Home().string() + value.substr(5);
    // A value that is neither under $HOME nor absolute is passed over, and the search goes on with
    // the next line.
    if (!value.empty() && value[0] == '/') return value;
  }
  return Home() / "Desktop";
}

std::string TemporaryName(const std::filesystem::path& path) {
  // Each thread has its own generator, so concurrent writers need no lock here.
  static thread_local std::mt19937_64 random{std::random_device{}()};
  // For "norvex.directory" in process 812 this gives a name like ".norvex.directory.812.40213";
  // the process id keeps two processes apart.
  return "." + path.filename().string() + "." + std::to_string(::getpid()) + "." + std::to_string(random() % 1000000);
}

}  // namespace

IntegrationFolders CurrentIntegrationFolders() {
  MachineRoot root = MachineRoot::Current();
  IntegrationFolders f;
  f.programFolder = root.ProgramFilesDir() / "NORVEX" / "Kelvara";
  // Only root on the system's machine root gets /opt as its program files (MachineRoot's rule).
  f.systemWide = root.ProgramFilesDir() == std::filesystem::path("/opt");
  // Set before the scopes part, so a system-wide installation also takes its desktop folder from
  // the environment of the running process.
  f.desktop = DesktopFolder();
  if (f.systemWide) {
    f.applications = "/usr/share/applications";
    f.desktopDirectories = "/usr/share/desktop-directories";
    f.mergedMenus = "/etc/xdg/menus/applications-merged";
    f.iconTheme = "/usr/share/icons/hicolor";
    f.polkitActions = "/usr/share/polkit-1/actions";
    f.userUnits = "/etc/systemd/user";
    f.autostart = "/etc/xdg/autostart";
    return f;
  }
  // From here on polkitActions stays empty, which is what makes LaunchArguments leave out pkexec.
  const std::filesystem::path data = XdgFolder("XDG_DATA_HOME", ".local/share");
  const std::filesystem::path config = XdgFolder("XDG_CONFIG_HOME", ".config");
  f.applications = data / "applications";
  f.desktopDirectories = data / "desktop-directories";
  f.mergedMenus = config / "menus" / "applications-merged";
  f.iconTheme = data / "icons" / "hicolor";
  f.userUnits = Env("KELVARA_ROOT").empty() ? config / "systemd" / "user" : root.Path() / "etc" / "systemd" / "user";
  f.autostart = config / "autostart";
  return f;
}

std::string PkexecPath() {
  std::string path = Env("PATH");
  size_t start = 0;
  // For "/a:/b" start takes the values 0, 3 and 6, and 6 is past the size of 5, which ends the
  // loop.
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::filesystem::path candidate = std::filesystem::path(path.substr(start, end - start)) / "pkexec";
    // An empty PATH element yields the bare relative name "pkexec"; the absolute test rejects it,
    // so the current folder is never searched.
    if (candidate.is_absolute() && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return "/usr/bin/pkexec";
}

std::vector<std::string> LaunchArguments(const IntegrationFolders& folders, const std::string& program,
                                         const std::vector<std::string>& arguments) {
  std::vector<std::string> argv;
  if (!folders.polkitActions.empty()) argv.push_back(PkexecPath());
  argv.push_back(program);
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return argv;
}

WinError WriteFileAtomically(const std::filesystem::path& path, std::string_view text, unsigned mode) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  // The temporary file lies in the target's own folder because rename cannot cross file systems.
  const std::filesystem::path temporary = path.parent_path() / TemporaryName(path);
  // O_EXCL makes a name already taken an error, so another writer's temporary file is never
  // overwritten.
  UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (fd.get() < 0) return LastWinError();
  WinError result = ERROR_SUCCESS;
  size_t done = 0;
  while (done < text.size()) {
    // A write may take only part of the text; done moves on by what was taken and the loop sends
    // the rest.
    ssize_t put = ::write(fd.get(), text.data() + done, text.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      result = put == 0 ? ERROR_WRITE_FAULT : LastWinError();
      break;
    }
    done += static_cast<size_t>(put);
  }
  // The mode as asked, whatever the umask took away.
  if (result == ERROR_SUCCESS && ::fchmod(fd.get(), mode) != 0) result = LastWinError();
  // Closing can still report a failed write, so it comes before the rename. An earlier error is
  // kept.
  if (int err = fd.Close(); err != 0 && result == ERROR_SUCCESS) result = WinErrorFromErrno(err);
  if (result == ERROR_SUCCESS && ::rename(temporary.c_str(), path.c_str()) != 0) result = LastWinError();
  // The error code was saved before this call, which may change errno.
  if (result != ERROR_SUCCESS) ::unlink(temporary.c_str());
  return result;
}

WinError ReplaceSymlink(const std::filesystem::path& link, const std::filesystem::path& target) {
  std::error_code ec;
  std::filesystem::create_directories(link.parent_path(), ec);
  const std::filesystem::path temporary = link.parent_path() / TemporaryName(link);
  // symlink refuses an existing name, so the new link is made beside the old one and renamed over
  // it.
  if (::symlink(target.c_str(), temporary.c_str()) != 0) return LastWinError();
  if (::rename(temporary.c_str(), link.c_str()) != 0) {
    WinError err = LastWinError();
    ::unlink(temporary.c_str());
    return err;
  }
  return ERROR_SUCCESS;
}

// errno is read only after unlink has failed; a file that was already missing counts as removed.
bool RemovePath(const std::filesystem::path& path) { return ::unlink(path.c_str()) == 0 || errno == ENOENT; }

// rmdir itself refuses a folder with content, so no separate check is needed.
void RemoveFolderIfEmpty(const std::filesystem::path& folder) { ::rmdir(folder.c_str()); }

// Only A to Z are folded, whatever the locale; bytes of other characters must match exactly.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

}  // namespace kelvara::install
