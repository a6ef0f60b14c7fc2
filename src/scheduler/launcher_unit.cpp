// The launcher unit: written whole to a temporary name and renamed, enabled by its link, and
// checked by reading it back with systemd's own quoting rules.
#include "scheduler/launcher_unit.h"

#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "install/integration_folders.h"

namespace kelvara::scheduler {

namespace {

using install::EqualsIgnoringCase;

// One ExecStart word in double quotes, "\\" and "\"" escaped and "%" doubled (no specifier is
// expanded). In an argument "$" is doubled too; systemd expands no variable in the program name.
std::string QuoteExecWord(const std::string& word, bool isProgram) {
  std::string out = "\"";
  for (char c : word) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '%': out += "%%"; break;
      case '$': out += isProgram ? "$" : "$$"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

// An absolute path without control characters; as the program name (not an argument of pkexec)
// also without quotes or backslashes, which systemd refuses there.
bool UsablePath(const std::string& path, bool isProgram) {
  if (path.empty() || path[0] != '/') return false;
  for (unsigned char c : path)
    if (c < 0x20 || c == 0x7F || (isProgram && (c == '"' || c == '\'' || c == '\\'))) return false;
  return true;
}

// The words of an ExecStart value, undoing what QuoteExecWord does (and accepting unquoted and
// single-quoted words as systemd does).
std::vector<std::string> SplitExecLine(const std::string& line) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    const bool isProgram = words.empty();
    std::string word;
    char quote = 0;
    for (; i < line.size(); ++i) {
      char c = line[i];
      if (!quote && (c == ' ' || c == '\t')) break;
      if (!quote && (c == '"' || c == '\'')) { quote = c; continue; }
      if (quote && c == quote) { quote = 0; continue; }
      const bool doubled = i + 1 < line.size() && line[i + 1] == c;
      if (doubled && (c == '%' || (c == '$' && !isProgram))) { word += c; ++i; continue; }
      if (c == '\\' && i + 1 < line.size()) { word += line[++i]; continue; }
      word += c;
    }
    words.push_back(word);
  }
  return words;
}

// "Section/Key" → every value the unit gives it, in order.
using UnitSettings = std::multimap<std::string, std::string>;

bool ReadUnit(const std::filesystem::path& file, UnitSettings* settings) {
  std::ifstream in(file);
  if (!in) return false;
  std::string section;
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      section = line.substr(1, line.size() - 2);
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    size_t start = line.find_first_not_of(' ', eq + 1);
    settings->emplace(section + "/" + key, start == std::string::npos ? "" : line.substr(start));
  }
  return true;
}

bool AnyWordIs(const UnitSettings& settings, const std::string& key, const std::string& wanted) {
  auto [from, to] = settings.equal_range(key);
  for (auto it = from; it != to; ++it) {
    std::istringstream words(it->second);
    for (std::string word; words >> word;)
      if (word == wanted) return true;
  }
  return false;
}

}  // namespace

std::filesystem::path LauncherUnitFile() { return install::CurrentIntegrationFolders().userUnits / kLauncherUnitName; }

std::filesystem::path LauncherWantsLink() {
  return install::CurrentIntegrationFolders().userUnits / (std::string(kLogonTarget) + ".wants") / kLauncherUnitName;
}

std::string RenderLauncherUnit(const std::string& programPath, bool throughPkexec) {
  std::string exec;
  if (throughPkexec) exec = QuoteExecWord(install::PkexecPath(), true) + " ";
  exec += QuoteExecWord(programPath, !throughPkexec);
  // The program file hands over to its working copy and ends: the copy is the service's process.
  return "# Starts Kelvara at every graphical logon. Written by Kelvara; its options change it.\n"
         "[Unit]\n"
         "Description=Kelvara Launcher\n"
         "After=" + std::string(kLogonTarget) + "\n"
         "PartOf=" + std::string(kLogonTarget) + "\n"
         "\n"
         "[Service]\n"
         "Type=forking\n"
         "ExecStart=" + exec + "\n"
         "TimeoutStartSec=infinity\n"
         "RuntimeMaxSec=infinity\n"
         "\n"
         "[Install]\n"
         "WantedBy=" + std::string(kLogonTarget) + "\n";
}

bool SetLauncherUnit(const std::string& programPath) {
  DeleteLauncherUnit();
  const bool throughPkexec = !install::CurrentIntegrationFolders().polkitActions.empty();
  if (!UsablePath(programPath, !throughPkexec)) return false;
  const std::filesystem::path unit = LauncherUnitFile();
  if (install::WriteFileAtomically(unit, RenderLauncherUnit(programPath, throughPkexec)) != ERROR_SUCCESS)
    return false;
  if (install::ReplaceSymlink(LauncherWantsLink(), unit) != ERROR_SUCCESS) {
    install::RemovePath(unit);
    return false;
  }
  return true;
}

bool DeleteLauncherUnit() {
  const std::filesystem::path link = LauncherWantsLink();
  bool removed = install::RemovePath(link);
  install::RemoveFolderIfEmpty(link.parent_path());
  return install::RemovePath(LauncherUnitFile()) && removed;
}

bool CheckLauncherUnit(const std::string& programPath) {
  const std::filesystem::path unit = LauncherUnitFile();
  std::error_code ec;
  if (!std::filesystem::equivalent(LauncherWantsLink(), unit, ec) || ec) return false;  // not enabled
  UnitSettings settings;
  if (!ReadUnit(unit, &settings)) return false;
  if (settings.count("Service/ExecStart") != 1) return false;
  std::vector<std::string> words = SplitExecLine(settings.find("Service/ExecStart")->second);
  if (!words.empty() && std::filesystem::path(words[0]).filename() == "pkexec") words.erase(words.begin());
  if (words.size() != 1 || !EqualsIgnoringCase(words[0], programPath)) return false;
  // The task's settings: no execution time limit, may start on batteries, needs no network.
  auto limit = settings.equal_range("Service/RuntimeMaxSec");
  if (std::distance(limit.first, limit.second) != 1 || !EqualsIgnoringCase(limit.first->second, "infinity"))
    return false;
  if (settings.count("Unit/ConditionACPower") || settings.count("Unit/AssertACPower")) return false;
  for (const char* key : {"Unit/After", "Unit/Wants", "Unit/Requires"})
    if (AnyWordIs(settings, key, "network-online.target")) return false;
  return AnyWordIs(settings, "Install/WantedBy", kLogonTarget);
}

}  // namespace kelvara::scheduler
