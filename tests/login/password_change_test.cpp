// The password change dialog's model against real secure volumes on virtual disks: the rule for
// new passwords, the checks in the dialog's order with their messages and focus, the current
// password checked against the header, and a change that rewrites nothing but the key block
// sector and its mirror (compared byte for byte over the whole disk image).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "disk/disk_operation.h"
#include "login/password_change.h"
#include "password_volume_fixture.h"
#include "platform/message_catalogue.h"
#include "securevol/ansi_text.h"

namespace kelvara::testing {
namespace {

class PasswordChangeTest : public SecureVolumeDialogTest {
 protected:
  static void Fill(PasswordChangeModel& m, const std::string& current, const std::string& fresh,
                   const std::string& confirmation) {
    m.current.Set(current);
    m.newPassword.Set(fresh);
    m.confirmation.Set(confirmation);
  }
};

// The rule counts bytes in the ANSI code page (CP949), as the login does: a Korean character is
// two, and a password the login would cut can never be set.
TEST(PasswordRule, NeedsSixToSixteenAnsiBytesOfTwoClasses) {
  struct Case {
    const char* password;
    bool accepted;
  } cases[] = {
      {"abcdef", false},             // six lower-case letters: one class
      {"abc123", true},              // three letters, three digits
      {"abcde!", true},              // five letters, one punctuation character
      {"ab1!x", false},              // five characters, even though mixed
      {"123456", false},             // digits only
      {"!@#$%^", false},             // others only
      {"ABCdef", false},             // upper and lower case are one class
      {"      ", false},             // spaces are one class
      {"abc 12", true},              // a space counts as "everything else"
      {"가나다라마바", false},       // Korean letters are "everything else", one class
      {"가나다abc", true},           // nine bytes, two classes
      {"가나1", false},              // five bytes
      {"a1가나다라마바사", true},    // sixteen bytes
      {"a가나다라마바사아", false},  // seventeen bytes: the login would keep only sixteen
      {"abc123😀", false},           // CP949 cannot write it, so no login could repeat it
      {"abcdefghij123456", true},    // sixteen
      {"abcdefghij1234567", false},  // seventeen
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsAcceptableNewPassword(c.password), c.accepted) << c.password;
}

TEST(PasswordField, KeepsSixteenCharactersAndOverwritesWithMarks) {
  PasswordFieldText field;
  field.Set("abcdefghijklmnopqrstu");
  EXPECT_EQ(field.Text(), "abcdefghijklmnop");
  field.Set("가나다라마바사아자차카타파하가나다");  // seventeen Korean characters
  EXPECT_EQ(Utf8CharacterCount(field.Text()), 16u);
  EXPECT_EQ(field.Text(), "가나다라마바사아자차카타파하가나");
  field.Set("pass1!");
  field.OverwriteWithMarks();
  EXPECT_EQ(field.Text(), "??????");
  field.Clear();
  EXPECT_TRUE(field.Empty());
}

TEST_F(PasswordChangeTest, AnEmptyFieldGetsItsMessageAndTheFocusAndNothingIsWritten) {
  TestSecureVolume v = MakeVolume();
  VolumeSelection s = Select(v);
  struct Case {
    const char *current, *fresh, *confirmation;
    uint32_t message;
    PasswordChangeField focus;
  } cases[] = {
      {"", "second#2", "second#2", 434, PasswordChangeField::kCurrent},
      {"first#pass1", "", "second#2", 435, PasswordChangeField::kNew},
      {"first#pass1", "second#2", "", 436, PasswordChangeField::kConfirmation},
  };
  auto before = Image(v);
  for (const auto& c : cases) {
    PasswordChangeModel m(s);
    Fill(m, c.current, c.fresh, c.confirmation);
    PasswordChangeVerdict r = m.Change();
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(r.caption, 430u);
    EXPECT_EQ(GetMessageText(r.caption), "비밀번호 변경");
    EXPECT_EQ(r.boxType, kBoxIconInformation);
    EXPECT_EQ(r.focus, c.focus);
    EXPECT_FALSE(r.closeDialog);
    EXPECT_FALSE(r.changed);
    EXPECT_FALSE(r.clearCurrent || r.clearNew || r.clearConfirmation);
    // The fields keep what was typed for the user to complete.
    EXPECT_EQ(m.current.Text(), c.current);
    EXPECT_EQ(m.newPassword.Text(), c.fresh);
  }
  EXPECT_EQ(GetMessageText(436), "새로운 비밀번호 확인를 입력해 주십시요.");
  EXPECT_TRUE(Image(v) == before);
}

TEST_F(PasswordChangeTest, ARefusedNewPasswordMarksEveryCopyAndClearsTheNewFields) {
  TestSecureVolume v = MakeVolume();
  VolumeSelection s = Select(v);
  struct Case {
    const char *fresh, *confirmation;
    uint32_t message;
  } cases[] = {
      {"second#2", "second#3", 437},        // confirmation differs
      {"first#pass1", "first#pass1", 438},  // same as the current one
      {"abcdef", "abcdef", 385},            // one class only
      {"ab1!x", "ab1!x", 385},              // five characters
      {"a가나다라마바사아", "a가나다라마바사아", 385},  // seventeen bytes in CP949
  };
  auto before = Image(v);
  for (const auto& c : cases) {
    PasswordChangeModel m(s);
    Fill(m, "first#pass1", c.fresh, c.confirmation);
    PasswordChangeVerdict r = m.Change();
    EXPECT_EQ(r.message, c.message) << c.fresh;
    EXPECT_EQ(r.caption, 430u);
    EXPECT_EQ(r.boxType, kBoxIconInformation);
    EXPECT_EQ(r.focus, PasswordChangeField::kNew);
    EXPECT_TRUE(r.clearNew && r.clearConfirmation);
    EXPECT_FALSE(r.clearCurrent || r.closeDialog || r.changed);
    EXPECT_EQ(m.current.Text(), "???????????");  // the copy of the current password is overwritten
    EXPECT_TRUE(m.newPassword.Empty());
    EXPECT_TRUE(m.confirmation.Empty());
  }
  EXPECT_TRUE(Image(v) == before);
  EXPECT_TRUE(Opens(s, "first#pass1"));
}

TEST_F(PasswordChangeTest, AWrongCurrentPasswordClearsEveryFieldFocusesTheCurrentOneAndWritesNothing) {
  TestSecureVolume v = MakeVolume();
  VolumeSelection s = Select(v);
  auto before = Image(v);
  PasswordChangeModel m(s);
  Fill(m, "first#pass2", "second#2", "second#2");
  PasswordChangeVerdict r = m.Change();
  EXPECT_EQ(r.message, 345u);
  EXPECT_EQ(GetMessageText(r.message), "입력하신 비밀번호가 맞지 않습니다.\n\n다시한번 확인하여 주시기 바랍니다.");
  EXPECT_EQ(r.caption, 430u);
  EXPECT_EQ(r.boxType, kBoxIconStop);
  EXPECT_EQ(r.focus, PasswordChangeField::kCurrent);
  EXPECT_TRUE(r.clearCurrent && r.clearNew && r.clearConfirmation);
  EXPECT_FALSE(r.closeDialog || r.changed);
  EXPECT_TRUE(m.current.Empty() && m.newPassword.Empty() && m.confirmation.Empty());
  EXPECT_TRUE(Image(v) == before);
  EXPECT_TRUE(Opens(s, "first#pass1"));
  EXPECT_FALSE(Opens(s, "second#2"));
}

// Only the key block (sector 3) and its mirror (sector 17) change; the old password stops
// working and the new one opens the same master key (the volume still unlocks its key check).
TEST_F(PasswordChangeTest, ASuccessfulChangeRewritesOnlyTheKeyBlockAndItsMirror) {
  struct Case {
    uint32_t style, sectorSize;
  } cases[] = {{kStyleMbr, 512}, {kStyleGpt, 4096}};
  for (const auto& c : cases) {
    SCOPED_TRACE("style " + std::to_string(c.style) + ", sector " + std::to_string(c.sectorSize));
    VolumeOptions o;
    o.style = c.style;
    o.sectorSize = c.sectorSize;
    o.aliasAnsi = "keys";
    TestSecureVolume v = MakeVolume(o);
    VolumeSelection s = Select(v);
    uint8_t keyBefore[128] = {};
    {
      std::string p = "first#pass1";
      ASSERT_EQ(ReadSecureHeader(LocationOfSelection(s), p.data(), nullptr, keyBefore), 1);
    }
    auto before = Image(v);
    PasswordChangeModel m(s);
    Fill(m, "first#pass1", "새비번#2026", "새비번#2026");
    PasswordChangeVerdict r = m.Change();
    EXPECT_EQ(r.message, 440u);
    EXPECT_EQ(GetMessageText(r.message), "비밀번호가 변경 되었습니다.");
    EXPECT_EQ(r.caption, 430u);
    EXPECT_EQ(r.boxType, kBoxIconInformation);
    EXPECT_TRUE(r.changed && r.closeDialog);
    EXPECT_EQ(r.error, ERROR_SUCCESS);
    // Every copy was overwritten right after use.
    EXPECT_EQ(m.current.Text(), std::string(m.current.Text().size(), '?'));
    EXPECT_EQ(m.newPassword.Text(), std::string(m.newPassword.Text().size(), '?'));
    EXPECT_EQ(m.confirmation.Text(), std::string(m.confirmation.Text().size(), '?'));

    auto after = Image(v);
    bool outside = false;
    auto changed = ChangedSectors(v, before, after, &outside);
    EXPECT_FALSE(outside);
    EXPECT_EQ(changed, (std::vector<uint64_t>{3, 17}));
    EXPECT_TRUE(std::equal(after.begin() + v.start + 3 * c.sectorSize, after.begin() + v.start + 4 * c.sectorSize,
                           after.begin() + v.start + 17 * c.sectorSize));

    EXPECT_FALSE(Opens(s, "first#pass1"));
    uint8_t keyAfter[128] = {};
    std::string p = "새비번#2026";
    std::string ansi;
    ASSERT_TRUE(Utf8ToAnsi(p, &ansi));
    ASSERT_EQ(ReadSecureHeader(LocationOfSelection(s), ansi.data(), nullptr, keyAfter), 1);
    // Same key block magic, fresh salt, so a different wrapped key for the same master key.
    EXPECT_EQ(std::memcmp(keyBefore, keyAfter, 4), 0);
    EXPECT_NE(std::memcmp(keyBefore + 41, keyAfter + 41, 32), 0);
  }
}

TEST_F(PasswordChangeTest, AWholeDiskOrAChangedDiskClosesTheDialogWithoutAMessage) {
  TestSecureVolume v = MakeVolume();
  VolumeSelection whole = Select(v);
  whole.record.driveLetter = kWholeDiskLetter;
  VolumeSelection stale = Select(v);
  ShortenPartition(v);
  auto before = Image(v);
  for (const VolumeSelection* s : {&whole, &stale}) {
    PasswordChangeModel m(*s);
    Fill(m, "first#pass1", "second#2", "second#2");
    PasswordChangeVerdict r = m.Change();
    EXPECT_TRUE(r.closeDialog);
    EXPECT_EQ(r.message, 0u);
    EXPECT_FALSE(r.changed);
    EXPECT_TRUE(m.current.Empty() && m.newPassword.Empty() && m.confirmation.Empty());
  }
  EXPECT_TRUE(Image(v) == before);
}

TEST_F(PasswordChangeTest, AFailedWriteShowsCannotChangeAndKeepsTheDialogOpen) {
  TestSecureVolume v = MakeVolume();
  SetReadOnly(v.disk);
  VolumeSelection s = Select(v);
  ASSERT_EQ(s.disk.readOnly, 1);
  auto before = Image(v);
  PasswordChangeModel m(s);
  Fill(m, "first#pass1", "second#2", "second#2");
  PasswordChangeVerdict r = m.Change();
  EXPECT_EQ(r.message, 439u);
  EXPECT_EQ(r.caption, 430u);
  EXPECT_EQ(r.boxType, kBoxIconStop);
  EXPECT_FALSE(r.closeDialog || r.changed);
  EXPECT_EQ(r.error, ERROR_WRITE_PROTECT);
  EXPECT_TRUE(Image(v) == before);
  EXPECT_TRUE(Opens(s, "first#pass1"));
}

}  // namespace
}  // namespace kelvara::testing
