// kelvaractl install, uninstall and autostart as a script runs them, on a fresh machine root.
#include <gtest/gtest.h>

#include "install/deployment.h"
#include "install/installation.h"
#include "machine_root_fixture.h"

namespace kelvara {
namespace {

using testing::RunKelvaractl;

class InstallCliTest : public testing::MachineRootTest {};

TEST_F(InstallCliTest, InstallAutostartAndUninstall) {
  const auto program = RootPath() / "Kelvara.exe";
  // A real executable that just exits with 0 serves as the program to install.
  std::filesystem::copy_file("/bin/true", program);
  auto unconfirmed = RunKelvaractl({"install", "--from", program.string()});
  EXPECT_EQ(unconfirmed.exitCode, 1) << "no terminal and no --yes";
  EXPECT_FALSE(install::IsInstalled());
  // This has to run before the installation below, after which the same command succeeds.
  EXPECT_EQ(RunKelvaractl({"autostart", "on"}).exitCode, 1) << "nothing installed to start";

  auto installed = RunKelvaractl({"install", "--from", program.string(), "--yes"});
  ASSERT_EQ(installed.exitCode, 0) << installed.err;
  EXPECT_TRUE(install::IsInstalled());
  EXPECT_TRUE(std::filesystem::exists(install::CurrentIntegrationFolders().applications / install::kDesktopEntryName));

  // The whole output is compared, so key order, spacing and the closing newline are fixed for
  // scripts. Status is asked before, between and after the switches, so each switch is seen to
  // change it.
  EXPECT_EQ(RunKelvaractl({"autostart", "status", "--json"}).out, "{\"enabled\":false,\"library\":true}\n");
  auto on = RunKelvaractl({"autostart", "on"});
  ASSERT_EQ(on.exitCode, 0) << on.err;
  EXPECT_EQ(RunKelvaractl({"autostart", "status", "--json"}).out, "{\"enabled\":true,\"library\":true}\n");
  EXPECT_TRUE(std::filesystem::exists(RootPath() / "etc/systemd/user/kelvara-launcher.service"));
  EXPECT_EQ(RunKelvaractl({"autostart", "off"}).exitCode, 0);
  EXPECT_EQ(RunKelvaractl({"autostart", "status", "--json"}).out, "{\"enabled\":false,\"library\":true}\n");
  // An unknown word is a usage error and ends with 2; a command that is understood but refused or
  // failed ends with 1.
  EXPECT_EQ(RunKelvaractl({"autostart", "maybe"}).exitCode, 2);

  EXPECT_EQ(RunKelvaractl({"uninstall"}).exitCode, 1);
  EXPECT_TRUE(install::IsInstalled());
  auto removed = RunKelvaractl({"uninstall", "--yes"});
  EXPECT_EQ(removed.exitCode, 0) << removed.err;
  EXPECT_FALSE(install::IsInstalled());
}

// Two separate failures: no --from at all, where the message must name the option, and a --from
// path that does not exist.
TEST_F(InstallCliTest, InstallWithoutAProgramToInstallSaysSo) {
  auto result = RunKelvaractl({"install", "--yes"});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_NE(result.err.find("--from"), std::string::npos) << result.err;
  EXPECT_EQ(RunKelvaractl({"install", "--from", (RootPath() / "absent").string(), "--yes"}).exitCode, 1);
}

}  // namespace
}  // namespace kelvara
