// kelvaractl login and logout end to end, as a second process, as root on FUSE: login by alias,
// a file written at the letter's mount point, logout, login again by DISK:#N reads it back; the
// options are saved as the dialog saves them; wrong passwords, a mounted volume, bad letters
// and usage errors give the documented exit codes and texts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "password_volume_fixture.h"
#include "platform/fuse_block_file.h"

namespace kelvara::testing {
namespace {

// Runs kelvaractl as a separate process against volumes made by the base fixture, so one step
// reaches the next only through the machine: the disk, the loaded driver, the mounts and the
// registry. SetUp prepares a driver package but starts nothing; a test that needs the driver
// starts it with that package, and can therefore also look at the state before the start. Helper
// output is parsed back from the program's own JSON listing. TearDown dismounts before it stops
// the driver.
class LoginCliTest : public SecureVolumeDialogTest {
 protected:
  // What `list --json` says of the secure volume at the disk and start.
  static nlohmann::json ListedSecureVolume(const TestSecureVolume& v) {
    // Every call runs the program again, so the answer is the state at that moment; a JSON value
    // kept from an earlier call does not follow later logins.
    auto list = RunKelvaractl({"list", "--json"});
    EXPECT_EQ(list.exitCode, 0) << list.err;
    for (const auto& disk : nlohmann::json::parse(list.out))
      if (disk["number"] == v.disk)
        for (const auto& r : disk["records"])
          if (r["startingOffset"] == v.start) return r["secureVolume"];
    // Becomes a JSON null when no record starts at the volume's offset, so a comparison with an
    // expected object fails instead of throwing.
    return nullptr;
  }
  void SetUp() override {
    SecureVolumeDialogTest::SetUp();
    // The skip comes before files_ is set. TearDown still runs after a skipped SetUp, and the
    // empty path tells it that there is nothing to dismount or stop.
    if (auto why = DriverMountUnavailable(); !why.empty()) GTEST_SKIP() << why;
    files_ = RootPath() / "package";
    ASSERT_TRUE(CopyDriverPackage(files_)) << "the drivers are not built";
  }
  void TearDown() override {
    if (!files_.empty()) {
      // Exit codes are ignored because a test may have ended before it started the driver or
      // mounted anything. A volume left mounted by a failed assertion is released here, ahead of
      // the driver stop.
      RunKelvaractl({"dismount", "--all"});
      RunKelvaractl({"driver", "stop"});
    }
    SecureVolumeDialogTest::TearDown();
  }
  std::filesystem::path files_;
};

TEST_F(LoginCliTest, FormatOfALoggedInLetterTakesTheVolumesSize) {
  TestSecureVolume v = MakeVolume();
  ASSERT_EQ(RunKelvaractl({"driver", "start", "--from", files_.string()}).exitCode, 0);
  // The driver already runs at this point, so the refusal is about the letter K having no volume
  // and not about a missing driver.
  auto notIn = RunKelvaractl({"format", "K:", "--yes"});
  EXPECT_EQ(notIn.exitCode, 1);
  EXPECT_NE(notIn.err.find("no volume has the letter K: (a secure volume is formatted while it is logged in)"),
            std::string::npos)
      << notIn.err;
  // The volume is named by disk and ordinal: on disk 2 the argument would read "2:#1". The
  // password is the line on standard input, without its newline.
  auto login = RunKelvaractl({"login", std::to_string(v.disk) + ":#1", "--letter", "K", "--password-stdin"},
                             "first#pass1\n");
  ASSERT_EQ(login.exitCode, 0) << login.err;
  // 23 MB of data area: FAT, without --fs; the formatter's and mkfs's chatter stays out.
  auto formatted = RunKelvaractl({"format", "K:", "--label", "NEU", "--yes"});
  EXPECT_EQ(formatted.exitCode, 0) << formatted.err;
  EXPECT_EQ(formatted.out, "K: formatted as FAT (label NEU)\n");
  EXPECT_EQ(formatted.err, "");
  EXPECT_EQ(RunKelvaractl({"logout", "K:"}).exitCode, 0);
}

TEST_F(LoginCliTest, LoginWriteLogoutLoginAgain) {
  VolumeOptions o;
  o.aliasAnsi = "vault";
  TestSecureVolume v = MakeVolume(o);
  // The same volume by disk and byte offset, a second way to name it beside the alias and the
  // ordinal.
  const std::string place = std::to_string(v.disk) + ":" + std::to_string(v.start);

  // The password is right, so the failure can only come from the driver, which is started after
  // this check. Moving the start up would make this login succeed.
  auto early = RunKelvaractl({"login", "vault", "--password-stdin"}, "first#pass1\n");
  EXPECT_EQ(early.exitCode, 1) << "no driver yet";
  EXPECT_NE(early.err.find("로그인 할 수 없습니다.("), std::string::npos) << early.err;
  ASSERT_EQ(RunKelvaractl({"driver", "start", "--from", files_.string()}).exitCode, 0);
  // The volumeId is copied from a second listing, so its value is not tested here. The comparison
  // does fix the set of keys: an additional or missing one makes the objects differ.
  EXPECT_EQ(ListedSecureVolume(v),
            (nlohmann::json{{"alias", "vault"}, {"volumeId", ListedSecureVolume(v)["volumeId"]}, {"loggedIn", false},
                            {"driveLetter", nullptr}}));

  // Differs from the real password in its last character only, so the refusal comes from the
  // password check and not from the form of the input.
  auto wrong = RunKelvaractl({"login", "vault", "--password-stdin"}, "first#pass2\n");
  EXPECT_EQ(wrong.exitCode, 1);
  EXPECT_NE(wrong.err.find("입력하신 비밀번호가 맞지 않습니다."), std::string::npos) << wrong.err;
  EXPECT_EQ(RunKelvaractl({"mounts", "--json"}).out, "[]\n") << "nothing mounted after a wrong password";

  auto login = RunKelvaractl({"login", "vault", "--letter", "H", "--fixed", "--password-stdin"}, "first#pass1\n");
  ASSERT_EQ(login.exitCode, 0) << login.err;
  EXPECT_NE(login.out.find("(H:) 드라이브에 로그인 되었습니다."), std::string::npos) << login.out;
  // The disk map says which partition is the logged-in secure volume, as the disk view does.
  nlohmann::json listed = ListedSecureVolume(v);
  EXPECT_EQ(listed["loggedIn"], true) << listed;
  EXPECT_EQ(listed["driveLetter"], "H:") << listed;
  EXPECT_EQ(listed["volumeId"].get<std::string>().empty(), false) << listed;
  auto table = RunKelvaractl({"list"});
  EXPECT_NE(table.out.find("\"vault\", logged in as H:"), std::string::npos) << table.out;
  { std::ofstream(Machine().DriveMountPoint('H') / "NOTE.TXT") << "written by the test"; }

  // An option that is off is absent from the key, not stored as 0: --fixed leaves FixedDisk at
  // 0x1, and ReadOnly must not appear in the output at all.
  auto reg = RunKelvaractl({"reg", "query", "HKLM\\SOFTWARE\\NORVEX\\KELVARA"});
  EXPECT_NE(reg.out.find("DefaultLetter    REG_SZ    H"), std::string::npos) << reg.out;
  EXPECT_NE(reg.out.find("FixedDisk    REG_DWORD    0x1"), std::string::npos) << reg.out;
  EXPECT_EQ(reg.out.find("ReadOnly"), std::string::npos) << reg.out;

  // Another name for the volume and a free letter J, so neither the alias lookup nor a letter
  // conflict can explain the refusal: it is the volume itself that is already in use.
  auto twice = RunKelvaractl({"login", place, "--letter", "J", "--password-stdin"}, "first#pass1\n");
  EXPECT_EQ(twice.exitCode, 1);
  EXPECT_EQ(twice.err, "kelvaractl: already logged in as H:\n") << twice.err;

  ASSERT_EQ(RunKelvaractl({"logout", "H:"}).exitCode, 0);
  // Had the write landed in the plain directory beneath the mount point, the file would still be
  // visible after the logout.
  EXPECT_FALSE(std::filesystem::exists(Machine().DriveMountPoint('H') / "NOTE.TXT"));
  auto notMounted = RunKelvaractl({"logout", "H:"});
  EXPECT_EQ(notMounted.exitCode, 1);
  EXPECT_NE(notMounted.err.find("(H:) 드라이브를 로그아웃 할 수 없습니다."), std::string::npos) << notMounted.err;

  // Without --letter the saved DefaultLetter is taken: H, since the refused login asked nothing.
  auto back = RunKelvaractl({"login", std::to_string(v.disk) + ":#1", "--read-only", "--password-stdin"},
                            "first#pass1\n");
  ASSERT_EQ(back.exitCode, 0) << back.err;
  EXPECT_NE(back.out.find("(H:) 드라이브에 로그인 되었습니다. (*읽기 전용)"), std::string::npos) << back.out;
  // Read through a new login, so the text came from the volume and not from anything the first
  // mount kept.
  EXPECT_EQ(ReadTextFile(Machine().DriveMountPoint('H') / "NOTE.TXT"), "written by the test");
  // The saved options follow the latest login and do not add up: ReadOnly has appeared and the
  // FixedDisk of the first login is gone.
  reg = RunKelvaractl({"reg", "query", "HKLM\\SOFTWARE\\NORVEX\\KELVARA"});
  EXPECT_NE(reg.out.find("ReadOnly    REG_DWORD    0x1"), std::string::npos) << reg.out;
  EXPECT_EQ(reg.out.find("FixedDisk"), std::string::npos) << "the box was clear this time: " << reg.out;

  ASSERT_EQ(RunKelvaractl({"logout", "--all"}).exitCode, 0);
  EXPECT_EQ(RunKelvaractl({"mounts", "--json"}).out, "[]\n");
}

// No driver is started, so each of these refusals has to be reached before one is needed. Two
// volumes share an alias to make the name ambiguous; the cases that need a single volume use the
// disk number of the first with an offset.
TEST_F(LoginCliTest, RefusalsAndUsageErrors) {
  VolumeOptions o;
  o.aliasAnsi = "twin";
  TestSecureVolume a = MakeVolume(o);
  MakeVolume(o);
  // Exit code 1 is a well-formed command that cannot be carried out, 2 a command line that is
  // wrong in itself. Letter C is therefore a 1 and "5:" a 2, and the latter is reported although
  // no password was supplied.
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int exitCode;
    std::string says;
  } cases[] = {
      {{"login", "twin", "--password-stdin"}, "first#pass1\n", 1, "more than one secure volume"},
      {{"login", "nobody", "--password-stdin"}, "first#pass1\n", 1, "no secure volume is called"},
      {{"login", std::to_string(a.disk) + ":7M", "--password-stdin"}, "first#pass1\n", 1, "no partition"},
      {{"login", std::to_string(a.disk) + ":1M", "--letter", "C", "--password-stdin"}, "first#pass1\n", 1,
       "C: is in use or not a letter"},
      {{"login", std::to_string(a.disk) + ":1M", "--password-stdin"}, "", 1, "no password on standard input"},
      {{"login", std::to_string(a.disk) + ":1M", "--password-stdin"}, "\n", 1, "비밀번호를 입력해 주십시요."},
      {{"login", std::to_string(a.disk) + ":1M", "--letter", "5:"}, "", 2, "expected a drive letter"},
      {{"login"}, "", 2, "usage"},
      {{"login", "twin", "--password", "x"}, "", 2, "usage"},
      {{"logout"}, "", 2, "usage"},
      {{"logout", "nonsense"}, "", 2, "expected a drive letter"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : c.args[0]);
    auto r = RunKelvaractl(c.args, c.input);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    // The streams are joined because the table does not say which of them carries the text.
    EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << r.out << r.err;
  }
}

}  // namespace
}  // namespace kelvara::testing
