// props and passwd of a volume that is logged in, end to end as root on FUSE with our driver:
// props shows the letter the driver's mount table gives the volume; a password change leaves the
// mounted volume and its files alone and takes effect at the next login.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "password_volume_fixture.h"
#include "platform/fuse_block_file.h"

namespace kelvara::testing {
namespace {

class LoggedInPropertiesTest : public SecureVolumeDialogTest {
 protected:
  void SetUp() override {
    SecureVolumeDialogTest::SetUp();
    if (auto why = DriverMountUnavailable(); !why.empty()) GTEST_SKIP() << why;
    package_ = RootPath() / "package";
    ASSERT_TRUE(CopyDriverPackage(package_)) << "the drivers are not built";
    ASSERT_EQ(RunKelvaractl({"driver", "start", "--from", package_.string()}).exitCode, 0);
  }
  void TearDown() override {
    if (!package_.empty()) {
      RunKelvaractl({"dismount", "--all"});
      RunKelvaractl({"driver", "stop"});
    }
    SecureVolumeDialogTest::TearDown();
  }
  std::filesystem::path package_;
};

TEST_F(LoggedInPropertiesTest, PropsShowsTheMountedLetterAndPasswdTakesEffectAtTheNextLogin) {
  VolumeOptions o;
  o.aliasAnsi = "mounted";
  MakeVolume(o);
  auto login = RunKelvaractl({"login", "mounted", "--letter", "H", "--password-stdin"}, "first#pass1\n");
  ASSERT_EQ(login.exitCode, 0) << login.err;
  const auto note = Machine().DriveMountPoint('H') / "NOTE.TXT";
  { std::ofstream(note) << "kept"; }

  auto props = RunKelvaractl({"props", "mounted", "--json"});
  ASSERT_EQ(props.exitCode, 0) << props.err;
  auto j = nlohmann::json::parse(props.out);
  EXPECT_EQ(j["driveLetter"], "H:");
  EXPECT_EQ(j["values"][0]["value"], "H:") << "the value without its drawing tag";

  auto passwd = RunKelvaractl({"passwd", "mounted", "--password-stdin"}, "first#pass1\nsecond#pass2\n");
  ASSERT_EQ(passwd.exitCode, 0) << passwd.err;
  EXPECT_EQ(ReadTextFile(note), "kept") << "the mounted volume keeps working with its key";

  ASSERT_EQ(RunKelvaractl({"logout", "H:"}).exitCode, 0);
  auto logged = nlohmann::json::parse(RunKelvaractl({"props", "mounted", "--json"}).out);
  EXPECT_TRUE(logged["driveLetter"].is_null());

  auto old = RunKelvaractl({"login", "mounted", "--letter", "H", "--password-stdin"}, "first#pass1\n");
  EXPECT_EQ(old.exitCode, 1);
  EXPECT_NE(old.err.find("입력하신 비밀번호가 맞지 않습니다."), std::string::npos) << old.err;
  auto fresh = RunKelvaractl({"login", "mounted", "--letter", "H", "--password-stdin"}, "second#pass2\n");
  ASSERT_EQ(fresh.exitCode, 0) << fresh.err;
  EXPECT_EQ(ReadTextFile(note), "kept");
}

}  // namespace
}  // namespace kelvara::testing
