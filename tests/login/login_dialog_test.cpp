// The login dialog's model and the login command on a real secure volume of a virtual disk: the
// letter list and DefaultLetter rules, the option boxes and the read-only disk, the checks of
// the OK button in their order with the messages they show, the saved options, and the login
// request it fills (checked against the key check sector the formatter wrote).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "login/login_dialog.h"
#include "login/login_worker.h"
#include "login_test_support.h"
#include "password_volume_fixture.h"
#include "platform/message_catalogue.h"
#include "platform/registry_store.h"
#include "remote/remote_client.h"
#include "remote/remote_protocol.h"

namespace kelvara::testing {
namespace {

// Drives the dialog's model without a window: a test sets the fields, calls OnOk, and compares the
// verdict, the messages host_ recorded and the filled request with the volume on the disk. A
// selection is a snapshot taken by Select, so a disk changed afterwards gives the stale cases, and
// a test that wants the new state has to select again. Options travel through store_, which lets a
// second model in the same test open with what the first one saved. The final test passes the same
// model through StartLogin and follows the request as far as the driver's mount call.
constexpr uint32_t kOnlyC = 1u << 2;
// The first 1 MiB of the volume, which is not user data. The tests expect the region one sector
// before its end: offset 1048064 with 512-byte sectors, 1044480 with 4096-byte ones.
constexpr uint64_t kHeaderArea = 1ull << 20;

// The members are public because the table in ChecksOfOkInTheirOrder holds lambdas that take a
// LoginDialogTest&. C++ does not let the derived test class reach protected members through a
// reference to its base, which is also why ShortenPartition is re-exported.
class LoginDialogTest : public SecureVolumeDialogTest {
 public:
  using SecureVolumeDialogTest::ShortenPartition;
  void SetUp() override {
    SecureVolumeDialogTest::SetUp();
    volume_ = MakeVolume();
    selection_ = Select(volume_);
  }
  // The callback returns inUse_ when it is called, not a copy made now. A later Model() call
  // therefore also changes the mask an earlier model sees, and no model may outlive the fixture.
  // In the mask bit 0 is A, so C is bit 2.
  LoginDialogModel Model(uint32_t inUse = kOnlyC) {
    inUse_ = inUse;
    return LoginDialogModel(selection_, host_, store_, [this] { return inUse_; });
  }
  // Stores exactly the bytes given, with no terminator, so "K" is a one-byte value and "KLM" a
  // three-byte one. A failed ASSERT here leaves only this helper; the calling test goes on.
  void SetDefaultLetter(const std::string& bytes) {
    ASSERT_EQ(store_.WriteValue(RegRoot::LocalMachine, kKelvaraKey, setting::kDefaultLetter, REG_SZ, bytes.data(),
                                static_cast<uint32_t>(bytes.size())),
              0u);
  }
  // Tells whether the value can be read, whatever it holds. The buffer has room for the DWORD
  // options and the letter; a value too large for it would look absent.
  bool Has(const char* name) {
    char buffer[8];
    return store_.ReadValue(RegRoot::LocalMachine, kKelvaraKey, name, buffer, sizeof buffer);
  }
  // The zeroed buffer supplies the terminator that the stored value lacks. An absent value and an
  // empty one both come back as "".
  std::string DefaultLetterBytes() {
    char buffer[4] = {};
    if (!store_.ReadValue(RegRoot::LocalMachine, kKelvaraKey, setting::kDefaultLetter, buffer, sizeof buffer)) return "";
    return buffer;
  }

  TestSecureVolume volume_;
  VolumeSelection selection_;
  RecordingLoginHost host_;
  RegistryStore store_;
  uint32_t inUse_ = kOnlyC;
};

TEST_F(LoginDialogTest, LetterListIsAutomaticThenEveryFreeLetterFromD) {
  auto model = Model(kOnlyC | 1u << ('F' - 'A') | 1u << ('Z' - 'A'));
  const auto& items = model.LetterItems();
  // One automatic entry plus the 23 letters D to Z, less F and Z which are in use: 22 items. C is
  // also in use but lies outside the range, so it is not subtracted.
  ASSERT_EQ(items.size(), 1u + 23u - 2u);
  EXPECT_EQ(items[0], "자동");
  EXPECT_EQ(items[1], "D:");
  EXPECT_EQ(items[2], "E:");
  EXPECT_EQ(items[3], "G:") << "F: is in use";
  EXPECT_EQ(items.back(), "Y:");
  EXPECT_EQ(model.SelectedLetterIndex(), 0);
}

TEST_F(LoginDialogTest, DefaultLetterPicksItsItemOnlyWhenValidAndFree) {
  struct Case {
    std::string stored;
    uint32_t inUse;
    const char* selected;
  } cases[] = {
      {"b", kOnlyC, "자동"},                     // below C
      {"7", kOnlyC, "자동"},                     // a digit
      {"f", kOnlyC, "F:"},                       // lower case counts as upper case
      {"F", kOnlyC | 1u << 5, "자동"},           // F in use
      {"c", kOnlyC, "자동"},                     // C is valid but never listed
      {"Kx", kOnlyC, "K:"},                      // two bytes: the first one counts
      {"KLM", kOnlyC, "자동"},                   // longer than two bytes: not read
      {"", kOnlyC, "자동"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("DefaultLetter '" + c.stored + "'");
    // An empty string in the table means no value at all, so it deletes the setting instead of
    // writing zero bytes. Otherwise the value of the preceding case would remain.
    if (c.stored.empty()) store_.DeleteSetting(setting::kDefaultLetter);
    else SetDefaultLetter(c.stored);
    auto model = Model(c.inUse);
    // Compared by text because an item's index depends on the mask: K: moves up one place for each
    // used letter between D and K.
    EXPECT_EQ(model.LetterItems()[static_cast<size_t>(model.SelectedLetterIndex())], c.selected);
  }
}

TEST_F(LoginDialogTest, AutomaticWithOnlyCInUseLogsInAsD) {
  auto model = Model(kOnlyC);
  model.SetPassword("first#pass1");
  LoginRequest request;
  EXPECT_EQ(model.OnOk(&request).action, LoginDialogAction::kCloseOk);
  // The automatic entry is resolved before the request is handed over: the caller gets a real
  // letter, the first free one from D.
  EXPECT_EQ(request.driveLetter, 'D');
  EXPECT_FALSE(Has(setting::kDefaultLetter)) << "자동 deletes DefaultLetter";
}

TEST_F(LoginDialogTest, OkFillsACompletedRequestThatOpensTheVolume) {
  auto model = Model();
  ASSERT_TRUE(model.SelectLetterByName('K'));
  model.fixedDiskChecked = true;
  model.trayChecked = true;
  model.SetPassword("first#pass1");
  LoginRequest request;
  LoginDialogVerdict v = model.OnOk(&request);
  ASSERT_EQ(v.action, LoginDialogAction::kCloseOk);
  // A successful OK shows nothing itself.
  EXPECT_TRUE(host_.shown.empty());
  EXPECT_EQ(model.PasswordLength(), 0u) << "the typed password does not outlive the check";

  EXPECT_EQ(request.driveLetter, 'K');
  EXPECT_TRUE(request.tray);
  EXPECT_TRUE(request.fixedDisk);
  // The region begins one sector before the end of the header area, while the data length counts
  // only what follows the area. The two numbers therefore do not start from the same offset.
  EXPECT_EQ(request.regionStart, volume_.start + kHeaderArea - 512);
  EXPECT_EQ(request.dataLength, volume_.length - kHeaderArea);
  EXPECT_EQ(request.bytesPerSector, 512u);
  EXPECT_EQ(request.selection.record.startingOffset, volume_.start);
  const uint8_t* b = request.driverKeyBlock.Data();
  // Copied out with memcpy because offsets 95 and 99 are not aligned for a 4-byte read.
  uint32_t magic, passwordLength, iterations;
  std::memcpy(&magic, b, 4);
  std::memcpy(&passwordLength, b + 95, 4);
  std::memcpy(&iterations, b + 99, 4);
  EXPECT_EQ(magic, 2014031201u);
  // The typed password has 11 characters, yet the block states 16: the length field holds the full
  // field size and not the number of characters typed.
  EXPECT_EQ(passwordLength, 16u);
  EXPECT_EQ(iterations, 1004u);
  EXPECT_EQ(b[122], 1) << "cipher from the header";
  EXPECT_EQ(b[123], 0) << "ratio from the header";
  EXPECT_EQ(b[124], 0) << "not read-only";
  // The field checks above would pass with wrong key material; this one tries the block on the
  // sector that the formatter wrote.
  EXPECT_TRUE(KeyBlockOpensVolume(volume_.disk, b, request.regionStart, 512));

  // The options as the dialog saves them.
  uint32_t value = 0;
  EXPECT_TRUE(store_.ReadDword(setting::kFixedDisk, &value) && value == 1);
  EXPECT_TRUE(store_.ReadDword(setting::kTray, &value) && value == 1);
  // A clear box leaves no value behind, so absence is the stored form of "off".
  EXPECT_FALSE(Has(setting::kReadOnly));
  EXPECT_EQ(DefaultLetterBytes(), "K");
  char raw[4] = {};
  EXPECT_FALSE(store_.ReadValue(RegRoot::LocalMachine, kKelvaraKey, setting::kDefaultLetter, raw, 0))
      << "one character without a terminator";

  // The next dialog opens with them.
  auto next = Model();
  EXPECT_TRUE(next.fixedDiskChecked);
  EXPECT_TRUE(next.trayChecked);
  EXPECT_FALSE(next.readOnlyChecked);
  EXPECT_EQ(next.LetterItems()[static_cast<size_t>(next.SelectedLetterIndex())], "K:");
}

TEST_F(LoginDialogTest, ReadOnlyDiskForcesTheBoxAndKeepsReadOnlyAndTrayUnsaved) {
  // Tray is stored as 1 and the box is cleared below, so a save of the options would change the
  // value and show up in the last check.
  ASSERT_EQ(store_.WriteDword(setting::kTray, 1), 0u);
  // The disk turns read-only after the volume was formatted in SetUp, and the selection is taken
  // again because the earlier snapshot still says writable.
  SetReadOnly(volume_.disk);
  selection_ = Select(volume_);
  ASSERT_EQ(selection_.disk.readOnly, 1);
  auto model = Model();
  EXPECT_TRUE(model.readOnlyChecked);
  EXPECT_FALSE(model.ReadOnlyBoxEnabled());
  model.SetReadOnlyChecked(false);
  EXPECT_TRUE(model.readOnlyChecked) << "the box cannot be cleared";
  model.readOnlyChecked = false;  // even a cleared box leaves the request read-only
  model.trayChecked = false;
  model.SetPassword("first#pass1");
  LoginRequest request;
  ASSERT_EQ(model.OnOk(&request).action, LoginDialogAction::kCloseOk);
  // The flag in the key block follows the disk, not the box that was just cleared directly. The
  // driver is thus asked for a read-only mount in either case.
  EXPECT_EQ(request.driverKeyBlock[124], 1);
  // The box was forced by this disk. If it were saved, the next dialog would open with read-only
  // ticked for a writable disk too.
  EXPECT_FALSE(Has(setting::kReadOnly));
  uint32_t tray = 0;
  EXPECT_TRUE(store_.ReadDword(setting::kTray, &tray) && tray == 1) << "Tray is left as it was";
}

TEST_F(LoginDialogTest, ChecksOfOkInTheirOrder) {
  const std::string wrongText = GetMessageText(kMsgWrongPassword);
  // A case describes one obstacle and what OK does about it. Mistakes the user can correct keep
  // the dialog open; a missing letter or a selection that no longer fits closes it, and a null
  // message means it closes silently.
  struct Case {
    const char* what;
    std::function<void(LoginDialogTest&)> arrange;
    uint32_t inUse;
    const char* password;
    LoginDialogAction action;
    const char* message;  // nullptr: none
    const char* caption;
    bool cleared;
  } cases[] = {
      {"empty password", nullptr, kOnlyC, "", LoginDialogAction::kStayOpen, "비밀번호를 입력해 주십시요.",
       "비밀번호 입력", false},
      {"wrong password", nullptr, kOnlyC, "first#pass2", LoginDialogAction::kStayOpen,
       "입력하신 비밀번호가 맞지 않습니다.\n\n다시한번 확인하여 주시기 바랍니다.", "로그인", true},
      {"no free letter", nullptr, 0x03FFFFFFu, "first#pass1", LoginDialogAction::kCloseCancelled,
       "비어있는 드라이브 레터가 없습니다.", "로그인", false},
      {"disk changed", [](LoginDialogTest& t) { t.ShortenPartition(t.volume_); }, kOnlyC, "first#pass1",
       LoginDialogAction::kCloseCancelled, nullptr, nullptr, false},
      {"header no longer reads",
       [](LoginDialogTest& t) {
         // Sector 1 and its copy in sector 15, at byte offsets 512 and 7680, are both wiped; with
         // one of them intact a header could still be found. The drive handle is closed when the
         // lambda returns, before OnOk opens the disk.
         std::unique_ptr<PhysicalDrive> d;
         ASSERT_EQ(PhysicalDrive::Open(t.volume_.disk, kDriveReadWrite, &d), ERROR_SUCCESS);
         std::vector<uint8_t> zero(512, 0);
         ASSERT_EQ(d->WriteExact(t.volume_.start + 512, zero.data(), 512), ERROR_SUCCESS);
         ASSERT_EQ(d->WriteExact(t.volume_.start + 15 * 512, zero.data(), 512), ERROR_SUCCESS);  // and its mirror
       },
       kOnlyC, "first#pass1", LoginDialogAction::kCloseCancelled, nullptr, nullptr, false},
      {"whole disk", [](LoginDialogTest& t) { t.selection_.record.driveLetter = kWholeDiskLetter; }, kOnlyC,
       "first#pass1", LoginDialogAction::kCloseCancelled, nullptr, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own volume because some arrangements damage theirs. The order matters:
    // arrange runs after Select, so the snapshot no longer matches the disk when the model checks
    // it.
    volume_ = MakeVolume();
    selection_ = Select(volume_);
    host_.shown.clear();
    if (c.arrange) c.arrange(*this);
    LoginDialogModel checked(selection_, host_, store_, [&] { return c.inUse; });
    checked.SetPassword(c.password);
    LoginRequest request;
    LoginDialogVerdict v = checked.OnOk(&request);
    EXPECT_EQ(v.action, c.action);
    // Lets the caller tell a dialog closed by a failed check from one the user cancelled;
    // StartLogin's refresh in the last test depends on that difference.
    EXPECT_EQ(checked.ClosedByCheck(), c.action == LoginDialogAction::kCloseCancelled);
    if (c.message) {
      ASSERT_EQ(host_.shown.size(), 1u);
      EXPECT_EQ(host_.shown[0].text, c.message);
      EXPECT_EQ(host_.shown[0].caption, c.caption);
    } else {
      EXPECT_TRUE(host_.shown.empty());
    }
    if (c.action == LoginDialogAction::kStayOpen) {
      EXPECT_TRUE(v.focusPassword);
    }
    // Only the wrong password empties the field. An empty one has nothing to clear, and the
    // closing cases leave the verdict's flag off.
    EXPECT_EQ(v.clearPassword, c.cleared);
    if (c.cleared) {
      EXPECT_EQ(checked.PasswordLength(), 0u);
    }
    // A failed OK leaves the caller's request as it was constructed.
    EXPECT_EQ(request.driveLetter, 0) << "no request";
    // None of the cases succeeds, so the store has to stay empty through the whole loop; a save
    // made before the last check would be caught here.
    EXPECT_FALSE(Has(setting::kFixedDisk) || Has(setting::kDefaultLetter)) << "nothing saved";
  }
}

TEST_F(LoginDialogTest, PasswordIsCutToSixteenBytesAndNeverHalfACharacter) {
  // The volume's password is exactly 16 bytes long, the most the field keeps. The 19 bytes typed
  // below lose "QRS" and still open it.
  volume_ = MakeVolume(VolumeOptions{"abcdefghijklmnop", "", 1, 0, kStyleMbr, 512});
  selection_ = Select(volume_);
  auto model = Model();
  model.SetPassword("abcdefghijklmnopQRS");
  EXPECT_EQ(model.PasswordLength(), 16u);
  LoginRequest request;
  EXPECT_EQ(model.OnOk(&request).action, LoginDialogAction::kCloseOk) << "the 16 bytes kept are the password";
  EXPECT_TRUE(KeyBlockOpensVolume(volume_.disk, request.driverKeyBlock.Data(), request.regionStart, 512));

  // Fifteen bytes and a double-byte character (CP949 "가"): the character does not fit.
  model.SetPassword(std::string(15, 'a').append("\xB0\xA1"));
  EXPECT_EQ(model.PasswordLength(), 15u);
  // 14 bytes and the two-byte character make exactly 16, so the character stays and the "b" is
  // dropped. The "b" is appended separately because inside the literal it would be read as another
  // digit of the \xA1 escape.
  model.SetPassword(std::string(14, 'a').append("\xB0\xA1").append("b"));
  EXPECT_EQ(model.PasswordLength(), 16u);
}

TEST_F(LoginDialogTest, GptVolumeAndFourKibibyteSectors) {
  VolumeOptions o;
  o.style = kStyleGpt;
  o.sectorSize = 4096;
  volume_ = MakeVolume(o);
  selection_ = Select(volume_);
  auto model = Model();
  model.SetPassword("first#pass1");
  LoginRequest request;
  ASSERT_EQ(model.OnOk(&request).action, LoginDialogAction::kCloseOk);
  // With 4096-byte sectors the region starts 4096 bytes before the end of the header area, not
  // 512: its offset follows the disk's sector size.
  EXPECT_EQ(request.regionStart, volume_.start + kHeaderArea - 4096);
  EXPECT_EQ(request.bytesPerSector, 4096u);
  EXPECT_TRUE(KeyBlockOpensVolume(volume_.disk, request.driverKeyBlock.Data(), request.regionStart, 4096));
}

TEST_F(LoginDialogTest, RemoteVolumeIsCheckedOnTheHeaderTheServerSent) {
  // The reply as the server builds it: the raw (still encoded) header and key block sectors.
  std::vector<uint8_t> reply(kHeaderReplySize, 0);
  {
    // The inner scope closes the drive before any model runs. Sectors 1 and 3 of the volume, at
    // offsets 512 and 1536, go unchanged into the places the wire structure gives them.
    std::unique_ptr<PhysicalDrive> d;
    ASSERT_EQ(PhysicalDrive::Open(volume_.disk, kDriveRead, &d), ERROR_SUCCESS);
    uint8_t* payload = reply.data() + kHeaderReplyOffset;
    ASSERT_EQ(d->ReadExact(volume_.start + 512, payload + offsetof(HeaderDataWire, firstSector), 512), ERROR_SUCCESS);
    ASSERT_EQ(d->ReadExact(volume_.start + 3 * 512, payload + offsetof(HeaderDataWire, thirdSector), 512),
              ERROR_SUCCESS);
  }
  // Only the selection says remote; the volume itself is still on the local virtual disk. That is
  // what allows the resulting key block to be tried on it at the end.
  selection_.remote = 1;
  std::snprintf(selection_.serverAddress, sizeof selection_.serverAddress, "10.0.0.2");
  selection_.serverPort = 20000;
  struct Case {
    const char* what;
    RemoteHeaderFetch fetch;
    bool garbage;
    const char* password;
    LoginDialogAction action;
    const char* message;
  } cases[] = {
      {"no connection to the server", RemoteHeaderFetch::kNotSent, false, "first#pass1",
       LoginDialogAction::kCloseCancelled, nullptr},
      {"no answer in 15 s", RemoteHeaderFetch::kTimedOut, false, "first#pass1", LoginDialogAction::kCloseCancelled,
       nullptr},
      {"the server could not read it", RemoteHeaderFetch::kNoBuffer, false, "first#pass1",
       LoginDialogAction::kCloseCancelled, "원격지의 보안영역에 로그인 할 수 없습니다."},
      {"not a secure header", RemoteHeaderFetch::kReply, true, "first#pass1", LoginDialogAction::kCloseCancelled,
       nullptr},
      {"wrong password", RemoteHeaderFetch::kReply, false, "first#pass2", LoginDialogAction::kStayOpen,
       "입력하신 비밀번호가 맞지 않습니다.\n\n다시한번 확인하여 주시기 바랍니다."},
      {"right password", RemoteHeaderFetch::kReply, false, "first#pass1", LoginDialogAction::kCloseOk, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    host_.shown.clear();
    // The counter is reset so that the check below means one fetch per OK, including for a wrong
    // password.
    host_.fetches = 0;
    host_.fetchResult = c.fetch;
    // The garbage has the full reply size, so it is rejected for its content and not for its
    // length.
    host_.remoteReply = c.garbage ? std::vector<uint8_t>(kHeaderReplySize, 0x5A) : reply;
    auto model = Model();
    model.SetPassword(c.password);
    LoginRequest request;
    EXPECT_EQ(model.OnOk(&request).action, c.action);
    EXPECT_EQ(host_.fetches, 1);
    // The limit is passed to the host in milliseconds, and the model hands it over in every case,
    // even when the host reports that nothing was sent.
    EXPECT_EQ(host_.fetchTimeoutMs, 15000u);
    if (c.message) {
      ASSERT_EQ(host_.shown.size(), 1u);
      EXPECT_EQ(host_.shown[0].text, c.message);
      EXPECT_EQ(host_.shown[0].caption, "로그인");
    } else {
      EXPECT_TRUE(host_.shown.empty());
    }
    if (c.action == LoginDialogAction::kCloseOk) {
      EXPECT_EQ(request.regionStart, volume_.start + kHeaderArea - 512);
      EXPECT_EQ(request.selection.remote, 1u);
      EXPECT_EQ(request.driverKeyBlock[124], 0);
      EXPECT_TRUE(KeyBlockOpensVolume(volume_.disk, request.driverKeyBlock.Data(), request.regionStart, 512));
    }
  }
}

TEST_F(LoginDialogTest, CommandRefusesStaleSelectionsAndRefreshesAfterACheckClosedTheDialog) {
  TableDriver driver;
  LoginServices services = driver.Services();
  LoginRecordingSink sink;
  InlineRunner runner;
  int dialogs = 0;
  // Plays the user: it returns the dialog's last action, and StartLogin treats anything but an
  // accepted OK as cancelled. The counter shows whether a dialog was opened at all.
  auto cancelByCheck = [&](LoginDialogModel& model, LoginRequest* request) {
    ++dialogs;
    return model.OnOk(request).action;  // empty password field: stays open, so the user cancels
  };

  VolumeSelection whole = selection_;
  whole.record.driveLetter = kWholeDiskLetter;
  EXPECT_EQ(StartLogin(whole, host_, store_, services, sink, cancelByCheck, runner.Fn()), LoginCommandResult::kNotStarted);
  // The partition shrinks on the disk while selection_ keeps the old length, so StartLogin has to
  // compare the two before it opens a dialog.
  ShortenPartition(volume_);
  EXPECT_EQ(StartLogin(selection_, host_, store_, services, sink, cancelByCheck, runner.Fn()),
            LoginCommandResult::kNotStarted);
  EXPECT_EQ(dialogs, 0) << "no dialog for a stale selection";

  volume_ = MakeVolume();
  selection_ = Select(volume_);
  EXPECT_EQ(StartLogin(selection_, host_, store_, services, sink, cancelByCheck, runner.Fn()),
            LoginCommandResult::kCancelled);
  EXPECT_EQ(sink.Count(kFrameRefresh), 0) << "a dialog the user cancelled asks for nothing";

  // All 26 bits set, A to Z in use: the password is right, but OK finds no letter to give.
  services.logicalDrives = [] { return 0x03FFFFFFu; };
  auto ok = [&](LoginDialogModel& model, LoginRequest* request) {
    model.SetPassword("first#pass1");
    return model.OnOk(request).action;
  };
  EXPECT_EQ(StartLogin(selection_, host_, store_, services, sink, ok, runner.Fn()), LoginCommandResult::kCancelled);
  EXPECT_EQ(sink.Count(kFrameRefresh), 1) << "closed by the no-free-letter check: refresh";
  // No popup and no mount: after a cancelled dialog the worker is not started.
  EXPECT_TRUE(runner.popups.empty());
  EXPECT_TRUE(driver.mounts.empty());

  // Brings back the driver's own drive mask in place of the full one, so that a letter is free
  // again.
  services = driver.Services();
  LoginWorkerOutcome outcome;
  // The outcome is read straight after the call without waiting, so the runner must have finished
  // the worker by the time StartLogin returns.
  EXPECT_EQ(StartLogin(selection_, host_, store_, services, sink, ok, runner.Fn(), &outcome),
            LoginCommandResult::kWorkerRan);
  ASSERT_EQ(runner.popups.size(), 1u);
  EXPECT_EQ(runner.popups[0], std::make_pair(350u, 348u)) << "로그인 중입니다. / 처리중...";
  ASSERT_EQ(driver.mounts.size(), 1u);
  EXPECT_EQ(driver.mounts[0].letter, 'D');
  // The block that reached the driver, and not just the one in the request, opens the volume;
  // nothing on the way through the worker may alter or wipe it too early.
  EXPECT_TRUE(KeyBlockOpensVolume(volume_.disk, driver.mounts[0].block.data(), driver.mounts[0].start, 512));
  EXPECT_EQ(outcome.letter, 'D');
}

}  // namespace
}  // namespace kelvara::testing
