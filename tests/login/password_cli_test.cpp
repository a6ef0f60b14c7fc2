// kelvaractl passwd, alias and props end to end, as a second process against a secure volume made
// in the test: a changed password opens the volume in `volume inspect` (which also decrypts the
// key check sector with the unwrapped master key), the old one no longer does, and refusals leave
// the disk image byte for byte as it was.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "password_volume_fixture.h"
#include "securevol/ansi_text.h"

namespace kelvara::testing {
namespace {

// Every test makes its own volume, and kelvaractl sees it only through the disk image, so whatever
// one command leaves for the next has to be on the virtual disk.
class VolumeCliTest : public SecureVolumeDialogTest {
 protected:
  // Names a volume by disk number and byte offset of its partition: disk 0 with the fixture's 1
  // MiB start gives "0:1048576".
  static std::string Place(const TestSecureVolume& v) { return std::to_string(v.disk) + ":" + std::to_string(v.start); }
  // The exit code is left to the caller, since a refused password (exit 1) is as much an expected
  // result as an accepted one.
  static ProcessResult Inspect(const TestSecureVolume& v, const std::string& password) {
    return RunKelvaractl({"volume", "inspect", Place(v), "--password-stdin", "--json"}, password + "\n");
  }
};

TEST_F(VolumeCliTest, PasswdFromStandardInputThenTheNewPasswordUnlocksTheVolume) {
  VolumeOptions o;
  o.aliasAnsi = "vault";
  TestSecureVolume v = MakeVolume(o);
  // The steps form a chain: each current password is the one the step before has just set, so they
  // can't be reordered. Each also names the volume in another way: by offset, by alias and by
  // partition number.
  struct Step {
    std::string name, current, fresh;
  } steps[] = {
      {Place(v), "first#pass1", "second#2"},
      {"vault", "second#2", "세번째비번#3"},  // by alias, a Korean password
      {std::to_string(v.disk) + ":#1", "세번째비번#3", "fourth-4"},
  };
  std::string previous = "first#pass1";
  for (const auto& s : steps) {
    // Standard input carries two lines, the current password and the new one; there is no third
    // line for a confirmation.
    ProcessResult r = RunKelvaractl({"passwd", s.name, "--password-stdin"}, s.current + "\n" + s.fresh + "\n");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("비밀번호가 변경 되었습니다."), std::string::npos) << r.out;

    ProcessResult opened = Inspect(v, s.fresh);
    ASSERT_EQ(opened.exitCode, 0) << opened.err;
    auto j = nlohmann::json::parse(opened.out);
    EXPECT_EQ(j["passwordAccepted"], true);
    EXPECT_EQ(j["keyCheckSector"], "valid");
    // A refused password still prints JSON on standard output, so the old password's result is
    // parsed although the exit code is 1.
    ProcessResult old = Inspect(v, previous);
    EXPECT_EQ(old.exitCode, 1);
    EXPECT_EQ(nlohmann::json::parse(old.out)["passwordAccepted"], false);
    previous = s.fresh;
  }
}

TEST_F(VolumeCliTest, RefusedPasswdLeavesTheDiskAsItWas) {
  TestSecureVolume v = MakeVolume();
  // The last two cases hit different limits. "abcdefghijklmno12" has 17 characters. "가나다라마바사아자1"
  // has only 10, but takes 9 × 2 + 1 = 19 bytes in CP949. An empty second line and a missing one
  // also get different messages.
  struct Case {
    const char* what;
    std::string input;
    std::string says;
  } cases[] = {
      {"wrong current password", "first#pass2\nsecond#2\n", "입력하신 비밀번호가 맞지 않습니다."},
      {"one class only", "first#pass1\nabcdefgh\n", "2가지 이상의 조합"},
      {"five characters", "first#pass1\nab1!x\n", "2가지 이상의 조합"},
      {"same as current", "first#pass1\nfirst#pass1\n", "현재 비밀번호와 새로운 비밀번호가 같습니다."},
      {"empty new password", "first#pass1\n\n", "새로운 비밀번호를 입력해 주십시요."},
      {"one line only", "first#pass1\n", "two lines"},
      {"seventeen characters", "first#pass1\nabcdefghijklmno12\n", "at most 16 characters"},
      {"over 16 bytes", "first#pass1\n가나다라마바사아자1\n", "longer than 16 bytes"},
  };
  auto before = Image(v);
  for (const auto& c : cases) {
    ProcessResult r = RunKelvaractl({"passwd", Place(v), "--password-stdin"}, c.input);
    EXPECT_EQ(r.exitCode, 1) << c.what;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.what << ": " << r.err;
  }
  // One comparison after the loop covers all the cases, as none of them may write.
  EXPECT_TRUE(Image(v) == before);
  EXPECT_EQ(Inspect(v, "first#pass1").exitCode, 0);
}

TEST_F(VolumeCliTest, AliasIsWrittenWithoutALoginAndTooLongAnAliasIsRefused) {
  VolumeOptions o;
  o.aliasAnsi = "old";
  TestSecureVolume v = MakeVolume(o);
  VolumeSelection s = Select(v);

  auto before = Image(v);
  // Setting the alias the volume already has succeeds, but must not touch the disk.
  ProcessResult same = RunKelvaractl({"alias", Place(v), "old"});
  EXPECT_EQ(same.exitCode, 0) << same.err;
  EXPECT_NE(same.out.find("nothing was written"), std::string::npos);
  // One byte over the limit. The command refuses it, whereas the properties dialog's model cuts a
  // long alias and saves it.
  ProcessResult tooLong = RunKelvaractl({"alias", Place(v), std::string(257, 'z')});
  EXPECT_EQ(tooLong.exitCode, 1);
  EXPECT_NE(tooLong.err.find("longer than 256 bytes"), std::string::npos);
  EXPECT_TRUE(Image(v) == before);

  ProcessResult set = RunKelvaractl({"alias", Place(v), "개인 금고"});
  ASSERT_EQ(set.exitCode, 0) << set.err;
  bool outside = false;
  // The image still equalled the first snapshot just before this command, so the difference is its
  // work alone: the alias sector 4 and its mirror 18, counted from the partition start.
  EXPECT_EQ(ChangedSectors(v, before, Image(v), &outside), (std::vector<uint64_t>{4, 18}));
  EXPECT_FALSE(outside);
  SecureHeaderInfo info;
  ASSERT_EQ(ReadSecureHeader(LocationOfSelection(s), nullptr, &info, nullptr), 1);
  EXPECT_EQ(AnsiToUtf8(info.alias), "개인 금고");

  // The volume is now found by the alias just written. 256 bytes is the longest alias accepted,
  // and the comparison below also needs a terminator after them in the header field.
  ProcessResult exact = RunKelvaractl({"alias", "개인 금고", std::string(256, 'a')});
  ASSERT_EQ(exact.exitCode, 0) << exact.err;
  ASSERT_EQ(ReadSecureHeader(LocationOfSelection(s), nullptr, &info, nullptr), 1);
  EXPECT_EQ(std::string(info.alias), std::string(256, 'a'));
}

TEST_F(VolumeCliTest, PropsReportsWhatTheDialogShows) {
  VolumeOptions o;
  o.cipher = 2;
  o.ratio = 4;
  o.aliasAnsi = "props";
  TestSecureVolume v = MakeVolume(o);
  ProcessResult r = RunKelvaractl({"props", "props", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["title"], "보안 볼륨 등록 정보");
  EXPECT_EQ(j["alias"], "props");
  // The JSON field is null for a volume that is not logged in, while the row in "values" carries
  // the dialog's text for the same state.
  EXPECT_TRUE(j["driveLetter"].is_null());
  EXPECT_EQ(j["startingOffset"], v.start);
  std::vector<std::pair<std::string, std::string>> expected = {
      {"드라이브 레터", "로그아웃 상태 입니다."}, {"용량", "24 MB"},
      {"암호화 알고리즘", "AES"},                  {"암호화율", "최소"},
      {"암호화 운영모드", "CBC(Cipher-Block Chaining)"},
  };
  // Rows are looked up by label, so their order is not checked here; the flag makes a missing row
  // fail instead of passing unnoticed.
  for (const auto& [label, value] : expected) {
    bool found = false;
    for (const auto& row : j["values"])
      if (row["label"] == label) {
        found = true;
        EXPECT_EQ(row["value"], value) << label;
      }
    EXPECT_TRUE(found) << label;
  }
  // Plain values for scripts: no drawing tags, the creation time in ISO 8601.
  EXPECT_EQ(r.out.find("<009,"), std::string::npos) << r.out;
  // The volume was created moments ago on the running clock, so only the shape can be checked. The
  // match covers the whole string: a fraction or a zone suffix would fail.
  EXPECT_TRUE(std::regex_match(j["creationTime"].get<std::string>(),
                               std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}")))
      << j["creationTime"];
  EXPECT_EQ(j["cipherName"], "AES");
  ProcessResult missing = RunKelvaractl({"props", "no-such-alias", "--json"});
  EXPECT_EQ(missing.exitCode, 1);
  // A failure with --json is JSON as well.
  auto failure = nlohmann::json::parse(missing.out, nullptr, false);
  // The code inside the JSON is separate from the process exit code, which is 1 here.
  EXPECT_EQ(failure["code"], 2) << missing.out;
  EXPECT_NE(failure["error"].get<std::string>().find("no secure volume is called 'no-such-alias'"), std::string::npos)
      << missing.out;
  // Aliases are case-sensitive; a near miss says so and names the alias.
  ProcessResult upper = RunKelvaractl({"props", "PROPS"});
  EXPECT_EQ(upper.exitCode, 1);
  EXPECT_NE(upper.err.find("no secure volume is called 'PROPS'; aliases are case-sensitive, and 'props' is one"),
            std::string::npos)
      << upper.err;
  // This name differs from the alias in more than case, so the hint must not appear.
  ProcessResult other = RunKelvaractl({"props", "elsewhere"});
  EXPECT_EQ(other.err.find("case-sensitive"), std::string::npos) << other.err;
  // A missing argument is a usage error with exit code 2, unlike a failed lookup, which exits with
  // 1.
  ProcessResult usage = RunKelvaractl({"props"});
  EXPECT_EQ(usage.exitCode, 2);
}

}  // namespace
}  // namespace kelvara::testing
