// The secure volume properties dialog's model: the marked-up values it shows for a real secure
// volume, and the alias edit written back only when the record has a letter, the alias changed
// and the disk is current (whole-image comparisons show that every other case writes nothing).
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "disk/inventory.h"
#include "login/volume_properties.h"
#include "password_volume_fixture.h"
#include "platform/message_catalogue.h"
#include "platform/trusted_time.h"
#include "securevol/ansi_text.h"

namespace kelvara::testing {
namespace {

// The model puts this drawing tag before each value, so expected values are written as the tag
// plus the plain text.
const std::string kTag = "<009,700,064,065,069>";

class PropertiesTest : public SecureVolumeDialogTest {
 protected:
  // The time source outlives a single test, so it is reset here; otherwise the fixed clock of one
  // test would reach the tests that run after it in the same process.
  void TearDown() override {
    SetTrustedTimeSource(nullptr);
    SecureVolumeDialogTest::TearDown();
  }
  // Reads the alias back from the disk, not from the model, and returns it in the ANSI code page;
  // callers convert it before comparing it with UTF-8 text.
  static std::string HeaderAlias(const VolumeSelection& s) {
    SecureHeaderInfo info;
    EXPECT_EQ(ReadSecureHeader(LocationOfSelection(s), nullptr, &info, nullptr), 1);
    return info.alias;
  }
};

// One id is tried against both name tables, which don't cover the same range: 0 is a ratio but no
// cipher. 5 is the first id past both tables and 255 the largest a byte can hold.
TEST(PropertyNames, CipherAndRatioNamesWithUnknowForAnythingElse) {
  struct Case {
    uint8_t id;
    const char* cipher;
    const char* ratio;
  } cases[] = {
      {0, "Unknow", "100 %"}, {1, "ARIA", "75 %"},      {2, "AES", "50 %"},        {3, "BLOWFISH", "25 %"},
      {4, "AES-NI", "최소"},  {5, "Unknow", "Unknow"}, {255, "Unknow", "Unknow"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CipherDisplayName(c.id), c.cipher) << int(c.id);
    EXPECT_EQ(RatioDisplayName(c.id), c.ratio) << int(c.id);
  }
}

TEST(PropertyNames, CreationTimeAndCapacityTexts) {
  // Expected calendar values computed independently (days since 1899-12-30).
  struct TimeCase {
    // The whole part counts days and the fraction is the time of day, so 45000.5 is noon. 07:08:09
    // is 25689 / 86400 of a day, which a double can't hold exactly, so the conversion has to land
    // on the right second.
    double ole;
    const char* text;
  } times[] = {
      {0.0, "1899-12-30 00:00:00"},
      {45000.5, "2023-03-15 12:00:00"},
      {45000.0 + (7 * 3600 + 8 * 60 + 9) / 86400.0, "2023-03-15 07:08:09"},
      {1e12, "0000-00-00 00:00:00"},  // outside the calendar
  };
  for (const auto& t : times) EXPECT_EQ(CreationTimeText(t.ole), t.text) << t.ole;
  // Kilobytes drop the fraction (1536 bytes is "1 KB"), while gigabytes and terabytes show one
  // decimal: 3 << 39 bytes is 1.5 × 2^40.
  struct SizeCase {
    uint64_t bytes;
    const char* text;
  } sizes[] = {
      {0, "0 KB"}, {1536, "1 KB"}, {24ull << 20, "24 MB"}, {1536ull << 20, "1.5 GB"}, {3ull << 39, "1.5 TB"},
  };
  for (const auto& s : sizes) EXPECT_EQ(CapacityText(s.bytes), s.text) << s.bytes;
}

TEST_F(PropertiesTest, ValuesOfALoggedInAesVolumeWithMinimumRatio) {
  // The clock must be fixed before MakeVolume, because the creation time is stored when the header
  // is made. The third number is the day of the week (Thursday, 4), so the expected date is 5
  // March.
  SetTrustedTimeSource([](SystemTime* t) {
    *t = SystemTime{2026, 3, 4, 5, 6, 7, 8, 0};
    return true;
  });
  VolumeOptions o;
  o.cipher = 2;
  o.ratio = 4;
  o.aliasAnsi = "\xB1\xDD\xB0\xED";  // "금고" in CP949
  TestSecureVolume v = MakeVolume(o);
  // The letter is only put into the selection's record; no driver or login is involved.
  VolumePropertiesModel m(Select(v, 'E'));
  EXPECT_EQ(m.Title(), "보안 볼륨 등록 정보");
  std::vector<PropertyRow> rows = m.Rows();
  std::vector<std::pair<uint32_t, std::string>> expected = {
      {401, kTag + "E:"},
      {402, kTag + "24 MB"},
      {403, kTag + "2026-03-05 06:07:08"},
      {331, kTag + "AES"},
      {332, kTag + "최소"},
      {333, kTag + "CBC(Cipher-Block Chaining)"},
  };
  // Stops the test on a wrong count, since the loop indexes both lists by the same position.
  // Unlike a lookup by label, it also fixes the order of the rows.
  ASSERT_EQ(rows.size(), expected.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].label, expected[i].first);
    EXPECT_EQ(rows[i].value, expected[i].second);
  }
  EXPECT_EQ(GetMessageText(401), "드라이브 레터");
  EXPECT_EQ(GetMessageText(403), "만든날짜");
  EXPECT_EQ(m.alias, "금고");
  EXPECT_EQ(m.StoredAlias(), "금고");
}

TEST_F(PropertiesTest, AVolumeThatIsNotLoggedInShowsTheLoggedOutText) {
  TestSecureVolume v = MakeVolume();
  VolumePropertiesModel m(Select(v));
  EXPECT_EQ(m.DriveLetterValue(), kTag + "로그아웃 상태 입니다.");
  EXPECT_EQ(m.CipherValue(), kTag + "ARIA");
  EXPECT_EQ(m.RatioValue(), kTag + "100 %");
}

TEST_F(PropertiesTest, OkWritesAChangedAliasOfALetteredCurrentVolumeAndNothingElse) {
  VolumeOptions o;
  o.aliasAnsi = "before";
  TestSecureVolume v = MakeVolume(o);
  VolumeSelection s = Select(v, 'F');
  auto before = Image(v);
  VolumePropertiesModel m(s);
  // Assigning the public field stands for the user's typing; nothing reaches the disk until Ok.
  m.alias = "비밀 금고";
  PropertiesResult r = m.Ok();
  EXPECT_EQ(r.outcome, PropertiesOutcome::kSaved);
  EXPECT_TRUE(r.wrote);
  bool outside = false;
  EXPECT_EQ(ChangedSectors(v, before, Image(v), &outside), (std::vector<uint64_t>{4, 18}));
  EXPECT_FALSE(outside);
  EXPECT_EQ(AnsiToUtf8(HeaderAlias(s)), "비밀 금고");
}

TEST_F(PropertiesTest, EveryOtherOkClosesAsCancelledWithoutWriting) {
  VolumeOptions o;
  o.aliasAnsi = "same";
  TestSecureVolume v = MakeVolume(o);
  // The two selections differ only in the letter, so the second case is stopped by the missing
  // letter and not by its alias, which did change.
  VolumeSelection lettered = Select(v, 'G');
  VolumeSelection unlettered = Select(v);
  struct Case {
    const char* what;
    const VolumeSelection* selection;
    std::string alias;
  } cases[] = {
      {"unchanged alias", &lettered, "same"},
      {"no drive letter", &unlettered, "other"},
  };
  auto before = Image(v);
  for (const auto& c : cases) {
    VolumePropertiesModel m(*c.selection);
    m.alias = c.alias;
    PropertiesResult r = m.Ok();
    EXPECT_EQ(r.outcome, PropertiesOutcome::kCancelled) << c.what;
    EXPECT_FALSE(r.wrote) << c.what;
  }
  EXPECT_TRUE(Image(v) == before);

  // The disk changed since the selection was taken.
  ShortenPartition(v);
  // Shortening the partition rewrites the partition table, so a new snapshot is needed. The
  // lettered selection still holds the old length, and with a letter and a changed alias only that
  // mismatch can stop the write.
  before = Image(v);
  VolumePropertiesModel stale(lettered);
  stale.alias = "other";
  EXPECT_EQ(stale.Ok().outcome, PropertiesOutcome::kCancelled);
  EXPECT_TRUE(Image(v) == before);
}

TEST_F(PropertiesTest, AFailedAliasWriteClosesAsCancelled) {
  TestSecureVolume v = MakeVolume();
  SetReadOnly(v.disk);
  VolumeSelection s = Select(v, 'H');
  auto before = Image(v);
  VolumePropertiesModel m(s);
  m.alias = "new name";
  PropertiesResult r = m.Ok();
  EXPECT_EQ(r.outcome, PropertiesOutcome::kCancelled);
  // Here wrote means that a write was attempted, not that it succeeded: the outcome is still
  // cancelled, and error holds the reason.
  EXPECT_TRUE(r.wrote);
  EXPECT_EQ(r.error, ERROR_WRITE_PROTECT);
  EXPECT_TRUE(Image(v) == before);
}

TEST_F(PropertiesTest, ALongAliasIsStoredCutTo256BytesWithoutSplittingACharacter) {
  struct Case {
    std::string alias;     // UTF-8 as typed
    std::string expected;  // UTF-8 as stored
  } cases[] = {
      {std::string(300, 'x'), std::string(256, 'x')},
      {std::string(256, 'y'), std::string(256, 'y')},
  };
  std::string korean, korean128;
  for (int i = 0; i < 200; ++i) korean += "가";
  for (int i = 0; i < 127; ++i) korean128 += "가";
  std::vector<Case> all(std::begin(cases), std::end(cases));
  all.push_back({korean, korean128 + "가"});            // 400 bytes in CP949 → 128 characters
  // A 128th Korean character would end at byte 1 + 128 × 2 = 257, one past the limit, so it is
  // dropped whole and 255 bytes are stored.
  all.push_back({"a" + korean, "a" + korean128});       // 1 + 127 × 2 = 255 bytes: no half character
  for (const auto& c : all) {
    // A new volume for each case starts with an empty alias, so every alias tried counts as
    // changed and Ok has to write it.
    TestSecureVolume v = MakeVolume();
    VolumeSelection s = Select(v, 'E');
    VolumePropertiesModel m(s);
    m.alias = c.alias;
    EXPECT_EQ(m.Ok().outcome, PropertiesOutcome::kSaved);
    std::string stored = HeaderAlias(s);
    EXPECT_LE(stored.size(), 256u);
    EXPECT_EQ(AnsiToUtf8(stored), c.expected) << c.alias.size();
  }
}

// Stands in for the window that runs the command: it counts the calls and keeps the title, but
// neither edits the model nor calls Ok.
class RecordingHost : public VolumePropertiesHost {
 public:
  bool current = true;
  int checks = 0, shown = 0, refreshes = 0;
  std::string shownTitle;
  bool IsSelectionCurrent(const VolumeSelection& s) override {
    ++checks;
    // Setting current to false plays a changed disk without touching it; when it is true the real
    // check still runs against the virtual disk.
    return current && kelvara::IsSelectionCurrent(s);
  }
  void ShowPropertiesDialog(VolumePropertiesModel& model) override {
    ++shown;
    shownTitle = model.Title();
  }
  void RequestRefresh() override { ++refreshes; }
};

TEST_F(PropertiesTest, TheCommandOpensOnlyForACurrentSecurePartitionAndRefreshesAfter) {
  TestSecureVolume v = MakeVolume();
  VolumeSelection secure = Select(v);
  // Each variant is a copy of the good selection with one field altered, so a refusal can come
  // only from that field.
  VolumeSelection whole = secure;
  whole.record.driveLetter = kWholeDiskLetter;
  VolumeSelection plain = secure;
  plain.record.secureVolume = 0;
  struct Case {
    const char* what;
    const VolumeSelection* selection;
    bool current;
    bool opens;
  } cases[] = {
      {"secure partition", &secure, true, true},
      {"whole disk", &whole, true, false},
      {"not a secure volume", &plain, true, false},
      {"disk changed", &secure, false, false},
  };
  for (const auto& c : cases) {
    RecordingHost host;
    host.current = c.current;
    EXPECT_EQ(RunVolumePropertiesCommand(*c.selection, host), c.opens) << c.what;
    EXPECT_EQ(host.shown, c.opens ? 1 : 0) << c.what;
    // The refresh follows whenever the dialog was shown, even though nothing was saved, and is
    // left out when the command refuses.
    EXPECT_EQ(host.refreshes, c.opens ? 1 : 0) << c.what;
    if (c.opens) {
      EXPECT_EQ(host.shownTitle, "보안 볼륨 등록 정보");
    }
  }
}

}  // namespace
}  // namespace kelvara::testing
