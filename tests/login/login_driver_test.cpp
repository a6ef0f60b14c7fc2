// Login and logout with the real driver, as root, on FUSE: the login command with its dialog
// model and worker mounts a secure volume of a virtual disk through DriverBinding, files written
// at the letter's mount point survive a logout and the next login, a second login of a mounted
// volume fails with 172 and leaves the window alone, the list logout pauses between letters with
// device events ignored, the disk-wide logout goes through the same binding, and the automatic
// logout reads the driver's real counters.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "disk/disk_logout.h"
#include "login/idle_logout.h"
#include "login/login_worker.h"
#include "login/logout.h"
#include "login_test_support.h"
#include "password_volume_fixture.h"
#include "platform/fuse_block_file.h"
#include "platform/mount_backends.h"
#include "platform/mount_manager.h"
#include "platform/service_manager.h"

namespace kelvara::testing {
namespace {

class LoginDriverTest : public SecureVolumeDialogTest {
 protected:
  void SetUp() override {
    SecureVolumeDialogTest::SetUp();
    if (auto why = DriverMountUnavailable(); !why.empty()) GTEST_SKIP() << why;
    for (const char* sys : {"NorvaultNI.sys", "Norvault.sys"})
      std::filesystem::copy_file(BuildPath(std::string("src/driver/") + sys), Machine().DriversDir() / sys);
    for (const char* dll : {"NorvaultNI.dll", "Norvault.dll"})
      std::filesystem::copy_file(BuildPath(std::string("src/driverctl/library/") + dll),
                                 driver::DriverBinding::LibraryFolder() / dll);
    binding_ = std::make_shared<driver::DriverBinding>();
    ASSERT_TRUE(binding_->EnsureBound());
    binding_->StartServices();
    services_ = BindingLoginServices(binding_);
    services_.sleep = [this](uint32_t ms) { sleeps_.push_back(ms); };
    services_.hideMainWindow = [this] { ++hidden_; };
    started_ = true;
  }
  void TearDown() override {
    if (started_) {
      binding_->DismountAll(0xFFFFFFFF);
      binding_->Unload();
      ServiceManager sm(Machine());
      ServiceStatus st;
      for (const char* name : {"NorvaultNI", "Norvault"})
        if (sm.QueryStatus(name, &st) == ERROR_SUCCESS && st.state != kServiceStopped) sm.Stop(name, &st);
    }
    SecureVolumeDialogTest::TearDown();
  }

  // The login command as the main window runs it: the dialog gets the password and options.
  LoginWorkerOutcome Login(const VolumeSelection& s, const std::string& password, char letter = 0,
                           bool readOnly = false, bool tray = false, LoginCommandResult* result = nullptr) {
    LoginWorkerOutcome outcome;
    auto dialog = [&](LoginDialogModel& model, LoginRequest* request) {
      if (letter) {
        EXPECT_TRUE(model.SelectLetterByName(letter));
      }
      model.SetReadOnlyChecked(readOnly);
      model.trayChecked = tray;
      model.SetPassword(password);
      return model.OnOk(request).action;
    };
    LoginCommandResult r = StartLogin(s, host_, store_, services_, sink_, dialog, runner_.Fn(), &outcome);
    if (result) *result = r;
    return outcome;
  }
  driver::MountTable Table() {
    driver::MountTable t{};
    EXPECT_EQ(binding_->QueryMounts(&t), 0);
    return t;
  }
  std::filesystem::path At(char letter, const char* name) { return Machine().DriveMountPoint(letter) / name; }

  std::shared_ptr<driver::DriverBinding> binding_;
  LoginServices services_;
  RecordingLoginHost host_;
  RegistryStore store_;
  LoginRecordingSink sink_;
  InlineRunner runner_;
  std::vector<uint32_t> sleeps_;
  int hidden_ = 0;
  bool started_ = false;
};

TEST_F(LoginDriverTest, LoginWriteLogoutAndLoginAgain) {
  TestSecureVolume v = MakeVolume();
  VolumeSelection s = Select(v);
  const char expected = FirstFreeLetter(GetLogicalDrives());
  ASSERT_NE(expected, 0);

  LoginCommandResult result;
  LoginWorkerOutcome first = Login(s, "first#pass1", 0, false, true, &result);
  ASSERT_EQ(result, LoginCommandResult::kWorkerRan);
  ASSERT_EQ(first.result, 0) << first.text;
  EXPECT_EQ(first.letter, expected) << "자동: the first free letter from D";
  EXPECT_EQ(first.text, LoginSuccessText(expected, false));
  EXPECT_EQ(hidden_, 1) << "Tray: hidden after the successful mount";
  driver::MountTable t = Table();
  EXPECT_EQ(t.mask, 1u << (expected - 'A'));
  EXPECT_EQ(t.regionStart[expected - 'A'], v.start + (1u << 20) - 512);
  { std::ofstream(At(expected, "NOTE.TXT")) << "kept across logins"; }

  // The same volume again: the driver refuses it, the window stays.
  LoginWorkerOutcome again = Login(s, "first#pass1", 'M', false, true);
  EXPECT_EQ(again.result, 172);
  EXPECT_EQ(again.text, "로그인 할 수 없습니다.(172)");
  EXPECT_EQ(hidden_, 1);
  EXPECT_EQ(Table().mask, 1u << (expected - 'A')) << "nothing else mounted";

  // Logout of the one volume: question first, then the worker.
  int asked = 0;
  auto decline = [&](const ConfirmDialogLayout& layout) {
    ++asked;
    EXPECT_EQ(layout.resourceId, 205u);
    EXPECT_EQ(layout.bodyId, 347u);
    return false;
  };
  LogoutOutcome declined = StartLogoutVolume(expected, decline, services_, sink_, runner_.Fn());
  EXPECT_FALSE(declined.confirmed);
  EXPECT_EQ(Table().mask, 1u << (expected - 'A')) << "declined: still logged in";
  auto accept = [&](const ConfirmDialogLayout&) { return ++asked, true; };
  sleeps_.clear();
  sink_.flags.clear();
  EXPECT_EQ(LoggedInLetter(Table(), s), expected);
  LogoutOutcome out = StartLogoutVolume(expected, accept, services_, sink_, runner_.Fn());
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(sink_.flags, (std::vector<std::pair<FrameFlag, bool>>{{FrameFlag::IgnoreDeviceEvents, true},
                                                                  {FrameFlag::IgnoreDeviceEvents, false}}));
  EXPECT_EQ(out.loggedOut, 1);
  EXPECT_EQ(sleeps_, std::vector<uint32_t>{1000});
  EXPECT_EQ(runner_.popups.back(), std::make_pair(351u, 348u));
  EXPECT_EQ(Table().mask, 0u);
  EXPECT_FALSE(std::filesystem::exists(At(expected, "NOTE.TXT")));

  // Read-only this time, on a letter of our choosing.
  LoginWorkerOutcome ro = Login(s, "first#pass1", 'K', true);
  ASSERT_EQ(ro.result, 0) << ro.text;
  EXPECT_EQ(ro.letter, 'K');
  EXPECT_TRUE(ro.readOnly);
  EXPECT_EQ(ro.text, "\n(K:) 드라이브에 로그인 되었습니다.\n(*읽기 전용)\n");
  EXPECT_EQ(ReadTextFile(At('K', "NOTE.TXT")), "kept across logins");
  std::ofstream refused(At('K', "OTHER.TXT"));
  EXPECT_FALSE(refused.good()) << "a read-only login refuses writes";
}

// A volume whose data area holds no file system any more still logs in (its letter shows RAW so
// that it can be formatted), but the login says so, and the letter's folder takes no file: what
// is written there would lie in the machine root in plaintext.
TEST_F(LoginDriverTest, ARawVolumeLogsInWithoutAFolderThatTakesFiles) {
  // A volume with its file system logs in as before, and its files go into it, not the folder.
  TestSecureVolume good = MakeVolume();
  LoginWorkerOutcome fat = Login(Select(good), "first#pass1", 'E');
  ASSERT_EQ(fat.result, 0) << fat.text;
  EXPECT_NE(fat.fileSystem, "RAW");
  EXPECT_FALSE(fat.fileSystem.empty());
  EXPECT_EQ(fat.text, LoginSuccessText('E', false));
  const std::filesystem::path folder = Machine().DriveMountPoint('E');
  EXPECT_TRUE(IsMountPoint(folder));
  { std::ofstream(At('E', "IN.TXT")) << "inside"; }
  EXPECT_EQ(ReadTextFile(At('E', "IN.TXT")), "inside");
  ASSERT_EQ(binding_->DismountDrive('E'), 0);
  EXPECT_FALSE(std::filesystem::exists(At('E', "IN.TXT"))) << "the file went into the volume";

  TestSecureVolume v = MakeVolume();
  {
    std::unique_ptr<PhysicalDrive> drive;
    ASSERT_EQ(PhysicalDrive::Open(v.disk, kDriveReadWrite, &drive), ERROR_SUCCESS);
    std::vector<uint8_t> zeros(64 * 1024, 0);
    ASSERT_EQ(drive->WriteExact(v.start + kMiB, zeros.data(), static_cast<uint32_t>(zeros.size())), ERROR_SUCCESS)
        << "the boot sector and the first FAT are gone";
  }
  LoginWorkerOutcome raw = Login(Select(v), "first#pass1", 'E');
  ASSERT_EQ(raw.result, 0) << raw.text;
  EXPECT_EQ(raw.letter, 'E');
  EXPECT_EQ(raw.fileSystem, "RAW");
  EXPECT_EQ(raw.text, LoginSuccessText('E', false, true));
  EXPECT_NE(raw.text.find("파일 시스템이 없습니다"), std::string::npos) << raw.text;

  EXPECT_FALSE(IsMountPoint(folder));
  for (const char* name : {"x", "NOTE.TXT"}) {
    int fd = ::open((folder / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_LT(fd, 0) << "a file was created in the unmounted folder of E: as uid " << ::geteuid();
    if (fd >= 0) ::close(fd);
  }
  EXPECT_NE(::mkdir((folder / "sub").c_str(), 0755), 0);

  ASSERT_EQ(binding_->DismountDrive('E'), 0);
  std::error_code ec;
  EXPECT_TRUE(!std::filesystem::exists(folder) || std::filesystem::is_empty(folder, ec))
      << "nothing stays behind in the machine root after the logout";
}

// A login whose file system cannot be mounted on its letter fails, and takes its letter back:
// the table never lists a letter that no volume stands behind.
TEST_F(LoginDriverTest, AFailedLoginLeavesNoLetter) {
  TestSecureVolume v = MakeVolume();
  const std::filesystem::path folder = Machine().DriveMountPoint('E');
  std::error_code ec;
  std::filesystem::remove(folder, ec);
  { std::ofstream(folder) << "not a folder"; }  // nothing can be mounted on E: now

  LoginWorkerOutcome failed = Login(Select(v), "first#pass1", 'E');
  EXPECT_NE(failed.result, 0) << failed.text;
  EXPECT_EQ(Table().mask, 0u);
  EXPECT_FALSE(GetLogicalDrives() & (1u << ('E' - 'A'))) << "the failed login left E: in the table";
  for (const auto& entry : ReadDriveLetters()) EXPECT_NE(entry.letter, 'E');

  // With its folder back, the same volume logs in on E: at once.
  std::filesystem::remove(folder, ec);
  LoginWorkerOutcome ok = Login(Select(v), "first#pass1", 'E');
  ASSERT_EQ(ok.result, 0) << ok.text;
  EXPECT_EQ(ok.letter, 'E');
  ASSERT_EQ(binding_->DismountDrive('E'), 0);
}

TEST_F(LoginDriverTest, LogoutOfAListAndOfADisk) {
  TestSecureVolume a = MakeVolume();
  TestSecureVolume b = MakeVolume();
  ASSERT_EQ(Login(Select(a), "first#pass1", 'E').result, 0);
  ASSERT_EQ(Login(Select(b), "first#pass1", 'F').result, 0);
  ASSERT_EQ(Table().mask, (1u << 4) | (1u << 5));

  LogoutLetters letters;
  ASSERT_TRUE(MountedLetters(services_, &letters));
  EXPECT_EQ(letters[4], 'E');
  EXPECT_EQ(letters[5], 'F');
  sleeps_.clear();
  sink_.flags.clear();
  LogoutOutcome out = StartLogoutLetters(letters, services_, sink_, runner_.Fn());
  EXPECT_EQ(out.attempted, 2);
  EXPECT_EQ(out.loggedOut, 2);
  EXPECT_EQ(sleeps_, (std::vector<uint32_t>{500, 500}));
  ASSERT_EQ(sink_.flags.size(), 2u);
  EXPECT_EQ(sink_.flags[0], std::make_pair(FrameFlag::IgnoreDeviceEvents, true));
  EXPECT_EQ(sink_.flags[1], std::make_pair(FrameFlag::IgnoreDeviceEvents, false));
  EXPECT_EQ(sink_.commands.back(), kFrameCloseBusyPopup);
  EXPECT_EQ(Table().mask, 0u);

  // The disk-wide logout before a removal: only the letters of that disk.
  ASSERT_EQ(Login(Select(a), "first#pass1", 'E').result, 0);
  ASSERT_EQ(Login(Select(b), "first#pass1", 'F').result, 0);
  DiskOpServices disk = DefaultDiskOpServices([](uint32_t) {});
  AttachDriverServices(&disk, binding_);
  int questions = 0;
  DiskLogoutOutcome logout = LogoutSecureVolumesOfDisk(a.disk, [&] { return ++questions, true; }, disk);
  EXPECT_EQ(logout.result, DiskLogoutResult::kDone);
  EXPECT_EQ(questions, 1);
  EXPECT_EQ(Table().mask, 1u << 5) << "F: is on the other disk";
}

TEST_F(LoginDriverTest, AutomaticLogoutUsesTheDriversCounters) {
  TestSecureVolume a = MakeVolume();
  TestSecureVolume b = MakeVolume();
  ASSERT_EQ(Login(Select(a), "first#pass1", 'E').result, 0);
  ASSERT_EQ(Login(Select(b), "first#pass1", 'F').result, 0);
  LoginRecordingSink sink;
  int32_t counter = binding_->QueryDriveCounter('E');
  ASSERT_GE(counter, 0);
  ASSERT_LT(counter, 10) << "just mounted";
  EXPECT_EQ(RunAutomaticLogout(services_, sink), 0) << "counters below 10 keep their volumes";
  EXPECT_EQ(Table().mask, (1u << 4) | (1u << 5));
  EXPECT_TRUE(sink.balloons.empty());

  // Ten seconds of driver idleness are not waited for here: the counter reads 10 from now on.
  LoginServices idle = services_;
  idle.queryDriveCounter = [this](char l) { return binding_->QueryDriveCounter(l) + 10; };
  EXPECT_EQ(RunAutomaticLogout(idle, sink), 2);
  EXPECT_EQ(Table().mask, 0u);
  EXPECT_EQ(sink.balloons, std::vector<std::string>{"자동 로그아웃 되었습니다."});
  EXPECT_EQ(sink.Count(kFrameRefresh), 1);
}

}  // namespace
}  // namespace kelvara::testing
