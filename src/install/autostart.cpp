// The start-at-logon binding: the Chronar library on Vista and later, else the Run-key value and
// its XDG autostart entry.
#include "install/autostart.h"

#include <dlfcn.h>

#include <cstring>
#include <fstream>
#include <vector>

#include "install/deployment.h"
#include "install/installation.h"
#include "install/integration_folders.h"
#include "platform/registry_store.h"
#include "platform/system_info.h"
#include "scheduler/launcher_unit.h"

namespace kelvara::install {

namespace {

// Registers the installed program to start at logon, undoes that and reports it, choosing between
// two routes on each call. Bind tries to load the library first. With module_ set, the path goes
// as UTF-16 to one of its three functions; otherwise the Run value and the desktop entry are
// written, deleted or read as a pair. The function pointers may be called only while module_ is
// set, so each public operation starts with Bind.
constexpr size_t kMaxRunValueBytes = 256;  // what the Run value may hold, terminator included
constexpr size_t kRunValueReadBytes = 260;

std::string InstalledProgramPath() { return (InstallFolder() / kProgramFileName).string(); }

// An empty result stands for malformed input as well as empty input, so a caller that needs a path
// must test for it.
std::u16string Utf16(const std::string& utf8) {
  std::u16string out;
  for (size_t i = 0; i < utf8.size();) {
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    uint32_t code = c;
    // The lead byte's top bits give the sequence length: 0xC3 >> 5 is 6, so two bytes. A stray
    // continuation byte (0x80 to 0xBF) matches no case and gives 0.
    size_t length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (length == 0 || i + length > utf8.size()) return {};  // not UTF-8: no path to pass
    // Drops the length marker from the lead byte. For C3 A9, 0xC3 & 0x1F is 3, and the loop below
    // makes (3 << 6) | 0x29 = 0xE9.
    if (length > 1) code = c & (0x7F >> length);
    for (size_t k = 1; k < length; ++k) code = (code << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    i += length;
    if (code >= 0x10000) {
      // Beyond 16 bits a surrogate pair is needed: U+1F600 leaves 0xF600, which gives D83D and
      // DE00.
      code -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (code >> 10));
      out += static_cast<char16_t>(0xDC00 + (code & 0x3FF));
    } else {
      out += static_cast<char16_t>(code);
    }
  }
  return out;
}

std::filesystem::path AutostartEntry() { return CurrentIntegrationFolders().autostart / kAutostartEntryName; }

std::string AutostartEntryText(const std::string& program) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Version=1.4\n"
         "Name=" + std::string(kRunValueName) + "\n"
         "Comment=Starts Kelvara at logon\n"
         "Exec=" + DesktopExecLine(LaunchArguments(CurrentIntegrationFolders(), program)) + "\n"
         "Icon=" + std::string(kIconName) + "\n"
         "Terminal=false\n"
         "NoDisplay=true\n";
}

// The words of a desktop entry's Exec value (string escapes first, then the quoting rule).
std::vector<std::string> SplitDesktopExec(const std::string& value) {
  // Escapes are undone in two passes, so four backslashes inside quotes become two here and one in
  // the word loop.
  std::string line;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      line += value[i];
      continue;
    }
    char next = value[++i];
    line += next == 'n' ? '\n' : next == 't' ? '\t' : next == 'r' ? '\r' : next == 's' ? ' ' : next;
  }
  std::vector<std::string> words;
  std::string word;
  // inWord is kept apart from word so that a quoted empty argument still counts as a word.
  bool inWord = false, quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (!quoted && c == ' ') {
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
      continue;
    }
    inWord = true;
    if (c == '"') quoted = !quoted;
    else if (quoted && c == '\\' && i + 1 < line.size()) word += line[++i];
    else if (c == '%' && i + 1 < line.size() && line[i + 1] == '%') word += line[++i];
    else word += c;
  }
  if (inWord) words.push_back(word);
  return words;
}

// True when the autostart entry starts program (compared without regard to case) and is not hidden.
bool AutostartEntryStarts(const std::string& program) {
  std::ifstream in(AutostartEntry());
  if (!in) return false;
  std::vector<std::string> words;
  for (std::string line; std::getline(in, line);) {
    if (line == "Hidden=true") return false;
    // With several Exec lines the last one wins.
    if (line.rfind("Exec=", 0) == 0) words = SplitDesktopExec(line.substr(5));
  }
  while (!words.empty() && (std::filesystem::path(words[0]).filename() == "pkexec" || words[0] == "env"))
    words.erase(words.begin());
  // Any argument left after the prefixes makes the entry a mismatch: "pkexec env /x/Kelvara.exe"
  // reduces to one word, "env A=1 /x/Kelvara.exe" to two.
  return words.size() == 1 && EqualsIgnoringCase(words[0], program);
}

bool RunValueIs(const std::string& program) {
  char value[kRunValueReadBytes];
  if (!RegistryStore().ReadValue(RegRoot::LocalMachine, kRunKey, kRunValueName, value, sizeof value)) return false;
  // strnlen stops at the buffer's end should the stored value have no terminator.
  return EqualsIgnoringCase(std::string(value, strnlen(value, sizeof value)), program);
}

bool EnableWithoutLibrary(const std::string& program) {
  // A path that does not fit whole is refused rather than written cut short.
  if (program.size() + 1 > kMaxRunValueBytes) return false;
  // The size written counts the terminator, so the longest path accepted is 255 bytes.
  if (RegistryStore().WriteValue(RegRoot::LocalMachine, kRunKey, kRunValueName, REG_SZ, program.c_str(),
                                 static_cast<uint32_t>(program.size() + 1)) != 0)
    return false;
  return WriteFileAtomically(AutostartEntry(), AutostartEntryText(program)) == ERROR_SUCCESS;
}

bool DisableWithoutLibrary() {
  // Removed before the return expression, so a failure here still lets the Run value be deleted.
  bool removedEntry = RemovePath(AutostartEntry());
  return RegistryStore().DeleteValue(RegRoot::LocalMachine, kRunKey, kRunValueName) && removedEntry;
}

}  // namespace

SchedulerBinding::SchedulerBinding() : SchedulerBinding(WorkingFolderPath()) {}

SchedulerBinding::SchedulerBinding(std::filesystem::path libraryFolder) : libraryFolder_(std::move(libraryFolder)) {}

SchedulerBinding::~SchedulerBinding() {
  if (module_) ::dlclose(module_);
}

// Does nothing once the library is loaded; after a failed load, the next operation tries again.
void SchedulerBinding::Bind() {
  if (!IsVistaOrLater() || module_) return;
  void* module = ::dlopen((libraryFolder_ / kSchedulerLibrary).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) return;
  set_ = reinterpret_cast<ScheduleFunction>(::dlsym(module, "DoSetSchedule"));
  delete_ = reinterpret_cast<ScheduleFunction>(::dlsym(module, "DoDeleteSchedule"));
  check_ = reinterpret_cast<ScheduleFunction>(::dlsym(module, "DoCheckSchedule"));
  // All three functions or none: a partly usable library is closed and the other route serves.
  if (!set_ || !delete_ || !check_) {
    ::dlclose(module);
    set_ = delete_ = check_ = nullptr;
    return;
  }
  module_ = module;
}

bool SchedulerBinding::EnableAutostart() {
  Bind();
  const std::string program = InstalledProgramPath();
  if (!module_) return EnableWithoutLibrary(program);
  const std::u16string path = Utf16(program);
  return !path.empty() && set_(path.c_str()) == 1;
}

bool SchedulerBinding::DisableAutostart() {
  Bind();
  if (!module_) return DisableWithoutLibrary();
  const std::u16string path = Utf16(InstalledProgramPath());
  return delete_(path.c_str()) == 1;
}

bool SchedulerBinding::IsAutostartEnabled() {
  Bind();
  const std::string program = InstalledProgramPath();
  if (!module_) return RunValueIs(program) && AutostartEntryStarts(program);
  const std::u16string path = Utf16(program);
  return !path.empty() && check_(path.c_str()) == 1;
}

// The result is the box's new state, not success: a failed disable returns true, a failed enable
// false.
bool OnAutostartBoxClicked(SchedulerBinding& binding, bool nowChecked, const std::function<bool()>& installWithQuestion) {
  if (!nowChecked) return !binding.DisableAutostart();
  // The installation runs only when the program is missing; an empty callback counts as a refusal.
  if (!IsInstalled() && !(installWithQuestion && installWithQuestion())) return false;
  return binding.EnableAutostart();
}

void RemoveAutostartRegistration() {
  // Called directly, without a binding, so removal does not depend on the library being loadable.
  scheduler::DeleteLauncherUnit();
  DisableWithoutLibrary();
}

}  // namespace kelvara::install
