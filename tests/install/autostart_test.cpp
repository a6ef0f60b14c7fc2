// Start at logon on a fresh machine root per case: through the built Chronar library on Vista and
// later, through the Run value and its XDG autostart entry without it, and the check-box flow.
#include <gtest/gtest.h>

#include <fstream>

#include "install/autostart.h"
#include "install/deployment.h"
#include "install/installation.h"
#include "machine_root_fixture.h"
#include "platform/registry_store.h"
#include "platform/system_info.h"
#include "scheduler/launcher_unit.h"

namespace kelvara {
namespace {

using testing::ReadTextFile;

// Drives install::SchedulerBinding through enabling, querying and disabling, and checks the traces
// each step leaves on disk and in the registry. A case first settles what steers the route, the
// library in library_ and the Windows version in the registry, and only then builds the binding.
// One route leaves the launcher unit, the other the Run value plus the autostart entry, and on
// either the program named must be installed_. Some cases plant values for another program
// directly, to see them not counted as enabled and then replaced.
class AutostartTest : public testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    library_ = RootPath() / "lib";
    std::filesystem::create_directories(library_);
    // Only the path is formed here and no program is put there, so the check-box case starts out
    // as not installed.
    installed_ = (install::InstallFolder() / install::kProgramFileName).string();
    unit_ = RootPath() / "etc/systemd/user" / scheduler::kLauncherUnitName;
    entry_ = install::CurrentIntegrationFolders().autostart / install::kAutostartEntryName;
  }
  void WithLibrary() {
    // Call this at most once per case: copy_file throws when the target already exists.
    std::filesystem::copy_file(KELVARA_CHRONAR_FILE, library_ / install::kSchedulerLibrary);
  }
  void SetWindowsVersion(const std::string& version) {
    // REG_SZ data includes its terminating NUL, hence size plus one: "6.0" is written as 4 bytes.
    ASSERT_EQ(store_.WriteValue(RegRoot::LocalMachine, kPlatformSettingsKey, "WindowsVersion", REG_SZ, version.c_str(),
                                static_cast<uint32_t>(version.size() + 1)), 0u);
  }
  std::string RunValue() {
    char value[260];
    if (!store_.ReadValue(RegRoot::LocalMachine, install::kRunKey, install::kRunValueName, value, sizeof value))
      return "<none>";
    return value;
  }
  void WriteRunValue(const std::string& path) {
    ASSERT_EQ(store_.WriteValue(RegRoot::LocalMachine, install::kRunKey, install::kRunValueName, REG_SZ, path.c_str(),
                                static_cast<uint32_t>(path.size() + 1)), 0u);
  }
  // Windows XP, or a library that is missing: the Run value and the autostart entry.
  void ExpectRunValueAndAutostartEntry() {
    // A failing ASSERT leaves only this helper, not the test that called it, so keep the call the
    // last one in a test.
    install::SchedulerBinding binding(library_);
    ASSERT_TRUE(binding.EnableAutostart());
    EXPECT_FALSE(binding.LibraryBound()) << "no library is loaded";
    EXPECT_EQ(RunValue(), installed_);
    // The newlines on both sides pin a whole line: a longer path, or arguments after the program,
    // would not match.
    EXPECT_NE(ReadTextFile(entry_).find("\nExec=" + installed_ + "\n"), std::string::npos) << ReadTextFile(entry_);
    if (testing::HaveTool("desktop-file-validate")) {
      auto valid = testing::RunProcess({"desktop-file-validate", entry_.string()});
      EXPECT_EQ(valid.exitCode, 0) << valid.out;
      // The validator's output must be empty too, since it can print remarks and still exit with
      // 0.
      EXPECT_EQ(valid.out, "");
    }
    // The two routes exclude each other: on this one no launcher unit may appear.
    EXPECT_FALSE(std::filesystem::exists(unit_));
    EXPECT_TRUE(binding.IsAutostartEnabled());
    ASSERT_TRUE(binding.DisableAutostart());
    EXPECT_EQ(RunValue(), "<none>");
    EXPECT_FALSE(std::filesystem::exists(entry_));
    EXPECT_FALSE(binding.IsAutostartEnabled());
  }

  RegistryStore store_;
  std::filesystem::path library_, unit_, entry_;
  std::string installed_;
};

TEST_F(AutostartTest, VistaAndLaterRegisterTheLogonUnitThroughTheLibrary) {
  WithLibrary();
  SetWindowsVersion("6.0");
  install::SchedulerBinding binding(library_);
  EXPECT_FALSE(binding.IsAutostartEnabled());
  EXPECT_TRUE(binding.LibraryBound());
  ASSERT_TRUE(binding.EnableAutostart());
  EXPECT_NE(ReadTextFile(unit_).find("ExecStart=\"" + installed_ + "\""), std::string::npos);
  EXPECT_TRUE(binding.IsAutostartEnabled());
  // Mirror image of the other route: the unit alone carries the setting, so neither the Run value
  // nor the entry may be written.
  EXPECT_EQ(RunValue(), "<none>") << "the Run key is only the fallback";
  EXPECT_FALSE(std::filesystem::exists(entry_));
  ASSERT_TRUE(binding.DisableAutostart());
  EXPECT_FALSE(std::filesystem::exists(unit_));
  EXPECT_FALSE(binding.IsAutostartEnabled());
}

TEST_F(AutostartTest, WindowsXpUsesTheRunValueThoughTheLibraryIsThere) {
  WithLibrary();
  // With the library in place, the version 5.1 alone has to lead to the Run value.
  SetWindowsVersion("5.1");
  ExpectRunValueAndAutostartEntry();
}

TEST_F(AutostartTest, AMissingLibraryFallsBackToTheRunValue) {
  // 10.0 lies past Vista's 6.0, so here the missing library alone decides.
  SetWindowsVersion("10.0");
  ExpectRunValueAndAutostartEntry();
}

TEST_F(AutostartTest, TheRunValueIsComparedWithoutRegardToCaseAndAnotherProgramIsReplaced) {
  SetWindowsVersion("5.1");
  install::SchedulerBinding binding(library_);
  ASSERT_TRUE(binding.EnableAutostart());
  std::string upper = installed_;
  // The cast to unsigned char is needed because toupper is undefined for negative char values,
  // which bytes above 127 can be.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  WriteRunValue(upper);
  EXPECT_TRUE(binding.IsAutostartEnabled()) << "a Run value differing in case counts as enabled";
  WriteRunValue("/opt/Other/Other.exe");
  EXPECT_FALSE(binding.IsAutostartEnabled()) << "a value for another program is not ours";
  ASSERT_TRUE(binding.EnableAutostart());
  EXPECT_EQ(RunValue(), installed_);
  // An entry that starts another program is not ours either.
  std::ofstream(entry_) << "[Desktop Entry]\nType=Application\nName=Kelvara Launcher\nExec=/opt/Other/Other.exe\n";
  // The Run value still names the installed program, so the foreign entry alone must turn the
  // answer to false: both have to match.
  EXPECT_FALSE(binding.IsAutostartEnabled());
  ASSERT_TRUE(binding.EnableAutostart());
  EXPECT_TRUE(binding.IsAutostartEnabled());
}

TEST_F(AutostartTest, ALibraryUnitForAnotherProgramIsNotEnabledAndIsReplaced) {
  WithLibrary();
  install::SchedulerBinding binding(library_);
  // Writes the unit without the binding. Its mere existence must not count as enabled; the program
  // it starts has to be the installed one.
  ASSERT_TRUE(scheduler::SetLauncherUnit("/opt/Other/Other.exe"));
  EXPECT_FALSE(binding.IsAutostartEnabled());
  ASSERT_TRUE(binding.EnableAutostart());
  EXPECT_TRUE(binding.IsAutostartEnabled());
}

TEST_F(AutostartTest, CheckingTheBoxWhenNotInstalledOffersTheInstallation) {
  WithLibrary();
  install::SchedulerBinding binding(library_);
  int offered = 0;
  // The callback counts its calls and returns false for a declined offer; the function's own
  // result is the state the box should show.
  EXPECT_FALSE(install::OnAutostartBoxClicked(binding, true, [&] { return ++offered, false; }))
      << "declining unchecks the box";
  EXPECT_EQ(offered, 1);
  EXPECT_FALSE(std::filesystem::exists(unit_)) << "declining registers nothing";
  EXPECT_EQ(RunValue(), "<none>");

  const auto program = RootPath() / "Kelvara.exe";
  std::filesystem::copy_file("/bin/true", program);
  // Accepting runs a real installation inside the callback, and the same click must then go on to
  // enable autostart.
  EXPECT_TRUE(install::OnAutostartBoxClicked(binding, true, [&] {
    ++offered;
    return install::Install(program, [](const std::string&, const std::string&) { return true; });
  }));
  EXPECT_EQ(offered, 2);
  EXPECT_TRUE(binding.IsAutostartEnabled());
  // This callback would decline and raise the count to 3, so a true result with the count still at
  // 2 proves it was not called.
  EXPECT_TRUE(install::OnAutostartBoxClicked(binding, true, [&] { return ++offered, false; }));
  EXPECT_EQ(offered, 2) << "an installed program is not offered again";
  // Unchecking passes an empty callback, so this path must not make an offer; it disables
  // autostart and returns false as the box's state.
  EXPECT_FALSE(install::OnAutostartBoxClicked(binding, false, {}));
  EXPECT_FALSE(binding.IsAutostartEnabled());
}

}  // namespace
}  // namespace kelvara
