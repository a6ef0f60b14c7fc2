// The disk and login commands end to end, as a person does them with the mouse: the frame with
// the program's dialogs and the real driver, on virtual disks of a private machine root. One
// disk goes through initialise (GPT), new secure volume, login, properties, password change,
// logout and delete; another gets a simple volume that the format dialog formats again. Each
// step is checked on the disk with outside tools (sgdisk -v, fsck.fat -n) and kelvaractl. The
// options dialog's start-at-logon box, opened by the frame, offers the installation first.
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QRadioButton>
#include <QtTest>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>

#include "app/dialogs/confirm_dialog.h"
#include "app/dialogs/drive_properties_dialog.h"
#include "app/dialogs/format_dialog.h"
#include "app/dialogs/initialise_disk_dialog.h"
#include "app/dialogs/login_dialog.h"
#include "app/dialogs/options_dialog.h"
#include "app/dialogs/new_volume_dialog.h"
#include "app/dialogs/password_change_dialog.h"
#include "app/dialogs/password_edit.h"
#include "app/dialogs/program_dialogs.h"
#include "app/dialogs/volume_properties_dialog.h"
#include "app/frame/application.h"
#include "app/frame/main_frame.h"
#include "app/skin_button.h"
#include "app/text_drawing.h"
#include "app/view/disk_view.h"
#include "dialog_test_support.h"
#include "diskops_support.h"
#include "disk/disk_op_selection.h"
#include "driverctl/driver_binding.h"
#include "install/autostart.h"
#include "install/installation.h"
#include "login/login_worker.h"
#include "platform/drive_letters.h"
#include "platform/mount_manager.h"
#include "platform/service_manager.h"
#include "platform/virtual_disk.h"

using namespace kelvara;
using namespace kelvara::testing;

namespace {

// Runs the script on the first modal dialog of type T that opens (once it is shown); a dialog
// that a failed check left open is closed, so that the test ends instead of waiting.
template <typename T>
void WhenModal(std::function<void(T*)> script, bool* ran) {
  auto* timer = new QTimer;
  QObject::connect(timer, &QTimer::timeout, [timer, script, ran] {
    auto* dialog = qobject_cast<T*>(QApplication::activeModalWidget());
    if (!dialog || !dialog->isVisible()) return;
    timer->stop();
    timer->deleteLater();
    *ran = true;
    QPointer<T> guard(dialog);
    script(dialog);
    if (QTest::currentTestFailed() && guard && guard->isVisible()) guard->reject();
  });
  timer->start(10);
}

void ClickAt(QWidget* w, QPoint at = QPoint(5, 9)) { QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, at); }

std::string ImagePath(uint32_t disk) { return ImageOf(MachineRoot::Current(), disk).string(); }

std::string SgdiskVerify(uint32_t disk) {
  ProcessResult r = RunProcess({"sgdisk", "-v", ImagePath(disk)});
  return r.exitCode == 0 && r.out.find("No problems found") != std::string::npos ? "" : r.out + r.err;
}

nlohmann::json Inspect(uint32_t disk, uint64_t start, const std::string& password) {
  ProcessResult r = RunKelvaractl({"volume", "inspect", std::to_string(disk) + ":" + std::to_string(start),
                                   "--password-stdin", "--json"},
                                  password + "\n");
  // The report is the first object; a wrong password adds the error's object after it.
  const size_t end = r.out.find("\n}");
  nlohmann::json j = nlohmann::json::parse(r.out.substr(0, end == std::string::npos ? end : end + 2), nullptr, false);
  if (!j.is_object()) qWarning("volume inspect: %s %s", r.out.c_str(), r.err.c_str());
  return j.is_object() ? j : nlohmann::json::object();
}

}  // namespace

class DialogsEndToEndTest : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase() { InstallKoreanFaceSubstitution(); }

  void init() {
    machine_ = std::make_unique<DialogMachine>();
    if (std::string why = DriverMountUnavailable(); !why.empty()) QSKIP(why.c_str());
    for (const char* tool : {"sgdisk", "fsck.fat", "mkfs.fat"})
      if (!HaveTool(tool)) QSKIP((std::string(tool) + " is not installed").c_str());
    for (const char* sys : {"NorvaultNI.sys", "Norvault.sys"})
      std::filesystem::copy_file(BuildPath(std::string("src/driver/") + sys), machine_->Machine().DriversDir() / sys);
    for (const char* dll : {"NorvaultNI.dll", "Norvault.dll"})
      std::filesystem::copy_file(BuildPath(std::string("src/driverctl/library/") + dll),
                                 driver::DriverBinding::LibraryFolder() / dll);
    binding_ = std::make_shared<driver::DriverBinding>();
    QVERIFY(binding_->EnsureBound());
    binding_->StartServices();

    app_ = std::make_unique<Application>();
    app_->settings.adminMode = 1;
    FrameServices services;
    auto binding = binding_;
    services.queryMounts = [binding](driver::MountTable* table) { return binding->QueryMounts(table); };
    services.dismountAll = [binding](uint32_t mask) { return binding->DismountAll(mask); };
    services.logicalDrives = [] { return DriveLetterSnapshot::Take().LogicalDrives(); };
    RegisterProgramDialogs(services, DialogContext{binding_});
    frame_ = std::make_unique<CMainFrame>(*app_, std::move(services));
    frame_->Create(false);
    frame_->show();
  }

  void cleanup() {
    frame_.reset();
    app_.reset();
    if (binding_) {
      binding_->DismountAll(0xFFFFFFFF);
      binding_->Unload();
      ServiceManager sm(machine_->Machine());
      ServiceStatus st;
      for (const char* name : {"NorvaultNI", "Norvault"})
        if (sm.QueryStatus(name, &st) == ERROR_SUCCESS && st.state != kServiceStopped) sm.Stop(name, &st);
      binding_.reset();
    }
    machine_.reset();
  }

  void SecureVolumeFromBlankDiskToDeletion() {
    const uint32_t disk = machine_->AddVirtualDisk(64ull << 20, 512, false);
    MessageAnswers answers;

    // Initialise as GPT.
    bool ran = false;
    WhenModal<InitialiseDiskDialog>([](InitialiseDiskDialog* d) {
      ClickAt(d->GptRadio());
      ClickAt(d->ConfirmBox());
      Click(d->InitialiseButton());
    }, &ran);
    QVERIFY(Command(kCmdInitialise, SelectWhat::kWholeDisk, disk));
    QVERIFY(ran);
    QCOMPARE(SgdiskVerify(disk), std::string());
    QCOMPARE(LayoutOf(disk).style, kStyleGpt);

    // A secure volume in the free space, 40 MB.
    ran = false;
    WhenModal<NewVolumeDialog>([](NewVolumeDialog* d) {
      d->SizeEdit()->selectAll();
      QTest::keyClicks(d->SizeEdit(), "40");
      d->Alias()->selectAll();
      QTest::keyClicks(d->Alias(), "Vault");
      QTest::keyClicks(d->Password(), "first#pass1");
      QTest::keyClicks(d->Confirmation(), "first#pass1");
      Click(d->CreateButton());
    }, &ran);
    // After the refresh the new volume is selected and its properties open by themselves.
    bool propertiesShown = false;
    WhenModal<VolumePropertiesDialog>([](VolumePropertiesDialog* d) {
      QCOMPARE(d->Alias()->text(), QString("Vault"));
      Click(d->OkButton());
    }, &propertiesShown);
    QVERIFY(Command(kCmdNewVolume, SelectWhat::kFirstFreeRegion, disk));
    QVERIFY(ran);
    QVERIFY(propertiesShown);
    QCOMPARE(answers.texts, QStringList());
    QCOMPARE(SgdiskVerify(disk), std::string());
    VolumeSelection volume{};
    QVERIFY(frame_->View()->Selection(&volume));  // the new volume, selected after the refresh
    QVERIFY(volume.record.secureVolume);
    const uint64_t start = volume.record.startingOffset;
    nlohmann::json inspected = Inspect(disk, start, "first#pass1");
    QCOMPARE(inspected.value("alias", std::string()), std::string("Vault"));
    QVERIFY(inspected.value("passwordAccepted", false));

    // Login: the volume's file system at its letter.
    ran = false;
    WhenModal<LoginDialog>([](LoginDialog* d) {
      QTest::keyClicks(d->Password(), "first#pass1");
      Click(d->OkButton());
    }, &ran);
    QVERIFY(Command(kCmdLogin, SelectWhat::kRecordAt, disk, start));
    QVERIFY(ran);
    driver::MountTable table{};
    QCOMPARE(binding_->QueryMounts(&table), 0);
    QVERIFY(table.mask != 0);
    const char letter = static_cast<char>('A' + __builtin_ctz(table.mask));
    QTRY_COMPARE(answers.texts, QStringList(QString::fromStdString(LoginSuccessText(letter, false))));
    { std::ofstream(machine_->Machine().DriveMountPoint(letter) / "NOTE.TXT") << "kept"; }
    QVERIFY(std::filesystem::exists(machine_->Machine().DriveMountPoint(letter) / "NOTE.TXT"));

    // Properties: a new alias, written to the header.
    ran = false;
    WhenModal<VolumePropertiesDialog>([](VolumePropertiesDialog* d) {
      d->Alias()->selectAll();
      QTest::keyClicks(d->Alias(), "Renamed");
      Click(d->OkButton());
    }, &ran);
    QVERIFY(Command(kCmdSecureProperties, SelectWhat::kRecordAt, disk, start));
    QVERIFY(ran);
    QCOMPARE(Inspect(disk, start, "first#pass1").value("alias", std::string()), std::string("Renamed"));

    // Password change: the new password opens the volume, the old one no longer does.
    ran = false;
    WhenModal<PasswordChangeDialog>([](PasswordChangeDialog* d) {
      QTest::keyClicks(d->Current(), "first#pass1");
      QTest::keyClicks(d->NewPassword(), "second#pass2");
      QTest::keyClicks(d->Confirmation(), "second#pass2");
      Click(d->ChangeButton());
    }, &ran);
    QVERIFY(Command(kCmdChangePassword, SelectWhat::kRecordAt, disk, start));
    QVERIFY(ran);
    QCOMPARE(answers.texts.size(), 2);
    QCOMPARE(answers.texts[1], Catalogue(kMsgPasswordChanged));
    QVERIFY(Inspect(disk, start, "second#pass2").value("passwordAccepted", false));
    QVERIFY(!Inspect(disk, start, "first#pass1").value("passwordAccepted", true));

    // Logout through the confirmation.
    ran = false;
    WhenModal<ConfirmDialog>([](ConfirmDialog* d) { Click(d->AcceptButton()); }, &ran);
    QVERIFY(Command(kCmdLogout, SelectWhat::kRecordAt, disk, start));
    QVERIFY(ran);
    QVERIFY(QTest::qWaitFor([&] { return binding_->QueryMounts(&table) == 0 && table.mask == 0; }, 10000));

    // Delete: the check box first, then the accept button.
    ran = false;
    WhenModal<ConfirmDialog>([](ConfirmDialog* d) {
      ClickAt(d->CheckBox());
      Click(d->AcceptButton());
    }, &ran);
    QVERIFY(Command(kCmdDeleteVolume, SelectWhat::kRecordAt, disk, start));
    QVERIFY(ran);
    QCOMPARE(answers.texts.size(), 2);  // nothing more
    QCOMPARE(SgdiskVerify(disk), std::string());
    for (const auto& entry : LayoutOf(disk).entries) QVERIFY(entry.partitionLength == 0 || entry.startingOffset != start);
  }

  void FormatDialogFormatsASimpleVolume() {
    const uint32_t disk = machine_->AddVirtualDisk(64ull << 20, 512, false);
    ProcessResult init = RunKelvaractl({"init", std::to_string(disk), "--mbr", "--yes"});
    QVERIFY2(init.exitCode == 0, init.err.c_str());
    bool ran = false;
    WhenModal<NewVolumeDialog>([](NewVolumeDialog* d) {
      ClickAt(d->SimpleRadio());
      d->SizeEdit()->selectAll();
      QTest::keyClicks(d->SizeEdit(), "40");
      Click(d->CreateButton());
    }, &ran);
    QVERIFY(Command(kCmdNewVolume, SelectWhat::kFirstFreeRegion, disk));
    QVERIFY(ran);
    VolumeSelection volume{};
    QVERIFY(frame_->View()->Selection(&volume));
    const char letter = static_cast<char>(volume.record.driveLetter);
    QVERIFY(letter >= 'D' && letter <= 'Z');
    const uint64_t start = volume.record.startingOffset, length = volume.record.partitionLength;
    QCOMPARE(QString::fromStdString(FsckOf(disk, letter, start, length)), QString());

    // The dialog: the current state, a label FAT cannot hold, a warning declined, then FAT with
    // a label; the dialog stays open until "닫기".
    MessageAnswers answers({IDOK, IDCANCEL, IDOK, IDOK});
    ran = false;
    WhenModal<FormatDialog>([&](FormatDialog* d) {
      QCOMPARE(d->size(), QSize(446, kFormatDialogHeight));
      QCOMPARE(d->StartButton()->geometry(), QRect(446 / 2 - 115, kFormatDialogHeight - 64, 110, 34));
      QCOMPARE(d->FileSystems()->count(), 3);
      QCOMPARE(d->FileSystems()->currentText(), QString("FAT32"));
      QVERIFY(d->QuickFormat()->isChecked() && !d->QuickFormat()->isEnabled());
      d->Label()->selectAll();
      QTest::keyClicks(d->Label(), "BAD*NAME");
      Click(d->StartButton());  // refused: the label stays and is focused
      QCOMPARE(d->focusWidget(), static_cast<QWidget*>(d->Label()));
      d->Label()->selectAll();
      QTest::keyClicks(d->Label(), "KVDATA");
      Click(d->StartButton());  // the warning, declined
      d->FileSystems()->setFocus();
      QTest::keyClick(d->FileSystems(), Qt::Key_Home);  // FAT
      d->Label()->selectAll();
      QTest::keyClicks(d->Label(), "KV DATA");
      Click(d->StartButton());  // the warning, accepted; the format; the end
      QVERIFY(d->isVisible());
      Click(d->CloseActionButton());
    }, &ran);
    QVERIFY(Command(kCmdFormat, SelectWhat::kRecordAt, disk, start));
    QVERIFY(ran);
    QCOMPARE(answers.texts.size(), 4);
    QVERIFY(answers.texts[0].startsWith(QString::fromUtf8("볼륨 레이블이 잘못되었습니다.")));
    QVERIFY(answers.texts[1].startsWith(QString::fromUtf8("경고: 포맷하면")));
    QCOMPARE(answers.texts[3], QString::fromUtf8("포맷을 완료했습니다."));
    QCOMPARE(QString::fromStdString(FsckOf(disk, letter, start, length)), QString());
    DriveProperties drive;
    QCOMPARE(ReadDriveProperties(letter, &drive), WinError(ERROR_SUCCESS));
    QCOMPARE(drive.fileSystem, std::string("FAT"));
    QCOMPARE(drive.label, std::string("KV DATA"));

    // The properties window says the same.
    ran = false;
    WhenModal<DrivePropertiesDialog>([&](DrivePropertiesDialog* d) {
      QCOMPARE(d->Rows()[1].second, QString("KV DATA"));
      QCOMPARE(d->Rows()[3].second, QString("FAT"));
      Click(d->OkButton());
    }, &ran);
    QVERIFY(Command(kCmdProperties, SelectWhat::kRecordAt, disk, start));
    QVERIFY(ran);
  }

  void OptionsStartAtLogonAsksForTheInstallationFirst() {
    // The program is not installed: the box offers the installation; declined, it stays unchecked
    // and nothing starts at logon.
    MessageAnswers answers({IDNO});
    bool ran = false;
    WhenModal<OptionsDialog>([](OptionsDialog* d) {
      QVERIFY(d->AutostartBox()->isEnabled());
      QVERIFY(!d->AutostartBox()->isChecked());
      ClickAt(d->AutostartBox(), QPoint(5, 7));
      QVERIFY(!d->AutostartBox()->isChecked());
      Click(static_cast<SkinButton*>(d->Control(kCancelButtonId)));
    }, &ran);
    frame_->RunMenuCommand(kCmdOptions);
    QVERIFY(QTest::qWaitFor([&] { return ran && !QApplication::activeModalWidget(); }, 20000));
    QCOMPARE(answers.texts, QStringList(QString::fromStdString(install::InstallQuestionText())));
    QVERIFY(!install::SchedulerBinding().IsAutostartEnabled());
  }

 private:
  // Selects the item as a click does, runs the menu command and waits until its dialogs, its
  // worker and the refresh after it are done.
  bool Command(int id, SelectWhat what, uint32_t disk, uint64_t start = 0) {
    auto idle = [&] { return !QApplication::activeModalWidget() && !frame_->RefreshRunning(); };
    frame_->HandleFrameCommand(kFrameRefresh);
    VolumeSelection selection{};
    const bool refreshed = QTest::qWaitFor(idle, 20000);
    QTest::qWait(20);  // the view's reselection at the end of the refresh is posted
    if (!refreshed || !SelectDiskItem(disk, what, start, &selection)) {
      qWarning("disk %u: nothing to select", disk);
      return false;
    }
    frame_->View()->SetSelection(selection);
    frame_->RunMenuCommand(id);
    const bool done = QTest::qWaitFor(idle, 120000);
    QTest::qWait(50);  // what the end of the command posted
    return done && QTest::qWaitFor(idle, 60000);
  }

  // fsck.fat -n on a copy of the partition, taken while its letter is dismounted (a mounted FAT
  // is marked dirty): "" when it finds nothing wrong.
  std::string FsckOf(uint32_t disk, char letter, uint64_t start, uint64_t length) {
    const std::string drive = std::string(1, letter) + ":";
    ProcessResult off = RunKelvaractl({"mountmgr", "dismount", drive});
    if (off.exitCode != 0) return off.err;
    const std::filesystem::path copy = machine_->RootPath() / "partition.img";
    std::vector<uint8_t> bytes = ReadImage(ImagePath(disk), start, length);
    std::ofstream(copy, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    ProcessResult r = RunProcess({"fsck.fat", "-n", copy.string()});
    ProcessResult on = RunKelvaractl({"mountmgr", "mount", drive});
    return (r.exitCode == 0 ? "" : r.out + r.err) + (on.exitCode == 0 ? "" : on.err);
  }

  std::unique_ptr<DialogMachine> machine_;
  std::shared_ptr<driver::DriverBinding> binding_;
  std::unique_ptr<Application> app_;
  std::unique_ptr<CMainFrame> frame_;
};

QTEST_MAIN(DialogsEndToEndTest)
#include "dialogs_end_to_end_test.moc"
