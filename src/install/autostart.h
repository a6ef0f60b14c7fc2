// Start at logon: the installed program is registered to start when a user logs on. On Vista and
// later (the platform's Windows version) the Chronar library ("NorvaultTs.dll" in the working
// folder) registers the logon task, a systemd user unit; on older versions, or when the library
// cannot be loaded, the Run-key value "Kelvara Launcher" holds the path, mirrored by the XDG
// autostart entry kelvara-launcher.desktop so that a desktop actually starts it.
//
// The options dialog owns one SchedulerBinding for as long as it is open: the library is loaded
// on first use and unloaded when the binding goes.
#pragma once
#include <filesystem>
#include <functional>
#include <string>

namespace kelvara::install {

inline constexpr char kSchedulerLibrary[] = "NorvaultTs.dll";
inline constexpr char kRunKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr char kRunValueName[] = "Kelvara Launcher";
inline constexpr char kAutostartEntryName[] = "kelvara-launcher.desktop";

class SchedulerBinding {
 public:
  // libraryFolder: where "NorvaultTs.dll" is looked for; the working folder by default.
  SchedulerBinding();
  explicit SchedulerBinding(std::filesystem::path libraryFolder);
  ~SchedulerBinding();
  SchedulerBinding(const SchedulerBinding&) = delete;
  SchedulerBinding& operator=(const SchedulerBinding&) = delete;

  // Registers install folder + "Kelvara.exe" to start at logon; true on success. A registration
  // that points at another program is replaced.
  bool EnableAutostart();
  // Removes the registration; true on success.
  bool DisableAutostart();
  // True when the installed program is registered: a registration that points at another program
  // counts as not registered.
  bool IsAutostartEnabled();

  // Whether the last operation went through the library (false: the Run key and autostart entry).
  bool LibraryBound() const { return module_ != nullptr; }

 private:
  using ScheduleFunction = int (*)(const char16_t*);
  void Bind();

  std::filesystem::path libraryFolder_;
  void* module_ = nullptr;
  ScheduleFunction set_ = nullptr;
  ScheduleFunction delete_ = nullptr;
  ScheduleFunction check_ = nullptr;
};

// What the start-at-logon check box does after the user clicked it; returns whether the box is to
// be checked. nowChecked false: DisableAutostart (the box is checked again on failure). nowChecked
// true: when the program is not installed, installWithQuestion() runs the installation with its
// question first (false: declined or failed, the box is unchecked and nothing is registered);
// then EnableAutostart (the box is unchecked on failure).
bool OnAutostartBoxClicked(SchedulerBinding& binding, bool nowChecked, const std::function<bool()>& installWithQuestion);

// The uninstallation's step: every start-at-logon registration goes, by either way.
void RemoveAutostartRegistration();

}  // namespace kelvara::install
