// The program's dialogs with real mouse and key events: their sizes, places and texts, the
// models' verdicts (messages, cleared fields, focus) and what OK stores.
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QRadioButton>
#include <QTimer>
#include <QtTest>

#include "app/dialogs/confirm_dialog.h"
#include "disk/format_dialog.h"
#include "app/dialogs/new_volume_dialog.h"
#include "app/dialogs/options_dialog.h"
#include "app/dialogs/password_edit.h"
#include "app/dialogs/up_down.h"
#include "app/frame/application.h"
#include "app/message_box.h"
#include "app/skin_button.h"
#include "app/text_drawing.h"
#include "dialog_test_support.h"
#include "platform/message_catalogue.h"
#include "platform/registry_store.h"

using namespace kelvara;

namespace {

using kelvara::testing::Click;
using kelvara::testing::Type;

// Answers the next message box that opens with OK and keeps its text.
struct MessageCatcher {
  // Keeps the last caught text until another box is caught: Arm does not clear it, so a box that
  // fails to appear leaves the previous message here for the next comparison.
  QString text;
  // Must come before the click that opens the box. The click does not return while the box is up,
  // so the answer has to be queued beforehand and run from the box's own event loop. One call
  // answers one box, and the catcher has to outlive the timer.
  void Arm() {
    QTimer::singleShot(0, [this] {
      // Gives null when no modal window is up or when it is of another class; the shot is then
      // spent and nothing is answered.
      if (auto* box = qobject_cast<MessageBoxDialog*>(QApplication::activeModalWidget())) {
        text = box->Text();
        // Ends the box's loop, which lets the blocked click return to the test. The text is copied
        // first, while the box is still open.
        box->done(IDOK);
      }
    });
  }
};

// An MBR region on disk 1 that starts 1 MiB in (0x100000 bytes). The caller varies the length
// alone, given in bytes.
DiskOpTarget Region(uint64_t lengthBytes) {
  DiskOpTarget region;
  region.diskNumber = 1;
  region.style = kStyleMbr;
  region.start = 0x100000;
  region.length = lengthBytes;
  return region;
}

}  // namespace

// Qt Test runs the private slots: initTestCase once at the start, then init and cleanup around
// every test function, so a setting stored by one test does not reach the next.
class DialogsTest : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase() { InstallKoreanFaceSubstitution(); }
  // Each case on a machine root of its own.
  void init() { machine_ = std::make_unique<kelvara::testing::DialogMachine>(); }
  void cleanup() { machine_.reset(); }

  void OptionsDialogShowsAndStoresTheChoices() {
    Application app;
    // Zero minutes means automatic logout is off. The dialog then opens with the box clear and the
    // edit disabled.
    app.settings.autoLogoutMinutes = 0;
    RegistryStore store;
    // Removes the value so that the dialog meets its absence, which it has to show as a checked
    // admin-mode box.
    store.DeleteSetting(setting::kLiteMode);
    OptionsDialog dialog(nullptr, app);
    QCOMPARE(dialog.size(), QSize(446, 350));
    QCOMPARE(dialog.AutoLogoutBox()->geometry(), QRect(55, 55 + 90, 130, 15));
    QCOMPARE(dialog.MinutesEdit()->geometry(), QRect(185, 55 + 87, 62, 20));
    // The left edge is 446 / 2 - 115 = 108, measured from the middle of the dialog.
    QCOMPARE(dialog.OkButton()->geometry(), QRect(446 / 2 - 115, 286, 110, 34));
    // Off: "10" in the disabled edit; the admin-mode box is checked while LiteMode is absent.
    QCOMPARE(dialog.MinutesEdit()->text(), QString("10"));
    QVERIFY(!dialog.MinutesEdit()->isEnabled());
    QVERIFY(dialog.AdminModeBox()->isChecked());
    QVERIFY(!dialog.AutostartBox()->isEnabled());  // no start-at-logon control given

    dialog.show();
    // The point lies near the box's left edge and halfway down its 15 pixels, where the check mark
    // is. The click has to enable the edit before anything can be typed there.
    QTest::mouseClick(dialog.AutoLogoutBox(), Qt::LeftButton, Qt::NoModifier, QPoint(5, 7));
    QVERIFY(dialog.MinutesEdit()->isEnabled());
    dialog.MinutesEdit()->setFocus();
    // With the old "10" selected, the typed text replaces it instead of being added to it.
    dialog.MinutesEdit()->selectAll();
    QTest::keyClicks(dialog.MinutesEdit(), "12,345");
    QTest::mouseClick(dialog.AdminModeBox(), Qt::LeftButton, Qt::NoModifier, QPoint(5, 7));
    QTest::keyClick(&dialog, Qt::Key_Return);  // Enter neither stores nor closes
    QVERIFY(dialog.isVisible());
    Click(dialog.OkButton());
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    // "12,345" loses its separator and becomes 12345, which is over the limit and is stored as
    // 9999. The running settings and the registry must both hold the limited number.
    QCOMPARE(app.settings.autoLogoutMinutes, 9999);
    uint32_t value = 0;
    QVERIFY(store.ReadDword(setting::kAutoLogout, &value));
    QCOMPARE(value, 9999u);
    // The admin-mode box and the stored value are opposites: clearing the box writes LiteMode as
    // 1.
    QVERIFY(store.ReadDword(setting::kLiteMode, &value));
    QCOMPARE(value, 1u);
  }

  // Tests the conversion without a dialog. A clear box gives 0 whatever the text says, an empty
  // edit also gives 0, and 1,000 passes with its separator removed.
  void AutoLogoutMinutesFollowTheEditRules() {
    struct Case {
      bool checked;
      const char* text;
      int minutes;
    } cases[] = {{true, "12,345", 9999}, {true, "1,000", 1000}, {true, "0", 0}, {false, "30", 0}, {true, "", 0}};
    for (const auto& c : cases) QCOMPARE(AutoLogoutMinutesFromEdit(c.checked, c.text), c.minutes);
  }

  void UpDownStepsWithinItsRangeAndWritesSeparators() {
    QWidget parent;
    auto* edit = new QLineEdit(&parent);
    edit->setGeometry(10, 10, 62, 20);
    // The range is 1 to 9999. The control works on the edit it is given, reading its text and
    // writing the new number back.
    UpDown spin(&parent, edit, 1, 9999);
    edit->setText("999");
    // The key goes to the edit and not to the arrows, so the control has to pick it up from there.
    // 999 + 1 is written back as "1,000".
    QTest::keyClick(edit, Qt::Key_Up);
    QCOMPARE(edit->text(), QString("1,000"));
    edit->setText("9,999");
    // At the top of the range a step up changes nothing. The text must also be read with its
    // separator, since "9,999" taken as 9 would step to 10.
    spin.Step(1);
    QCOMPARE(edit->text(), QString("9,999"));
    // QRect's right() is the last column inside the rectangle: 10 + 62 - 1 = 71. The arrows
    // therefore start at 72, directly against the edit.
    QCOMPARE(spin.geometry().left(), edit->geometry().right() + 1);
  }

  void PasswordEditKeepsWhatTheLoginCanRepeat() {
    PasswordEdit edit(nullptr, kVolumePasswordBytes);
    QCOMPARE(edit.echoMode(), QLineEdit::Password);
    edit.show();
    // "a" and eight Hangul characters would be 17 bytes in CP949: the last one is refused.
    Type(&edit, QString::fromUtf8("a가나다라마바사아"));
    // One byte for "a" and two for each of seven Hangul characters make 15. The eighth would pass
    // the limit of 16 and is dropped whole, not cut in half.
    QCOMPARE(edit.text(), QString::fromUtf8("a가나다라마바사"));
    size_t length = 0;
    SecureBuffer ansi = edit.AnsiText(&length);
    // The length counts CP949 bytes, not characters: the eight characters in the edit give 15.
    QCOMPARE(length, size_t(15));
    // One byte is still free, so a plain character fits and brings the password to exactly 16, the
    // largest length accepted.
    QTest::keyClicks(&edit, QString::fromUtf8("1"));
    ansi = edit.AnsiText(&length);
    QCOMPARE(length, size_t(16));
    edit.Wipe();
    QVERIFY(edit.text().isEmpty());
  }

  void DeleteConfirmationNeedsItsCheckBox() {
    ConfirmDialog dialog(nullptr, DeleteConfirmSpec());
    dialog.show();
    QCOMPARE(dialog.height(), 290);
    // The button sits 64 above the bottom edge, at 290 - 64 = 226. The logout dialog below follows
    // the same rule with 200 - 64 = 136.
    QCOMPARE(dialog.AcceptButton()->geometry(), QRect(446 / 2 - 115, 290 - 64, 110, 34));
    QVERIFY(!dialog.AcceptButton()->isEnabled());
    // Ticking the box is what enables the button; until then a click on it could not accept the
    // dialog.
    QTest::mouseClick(dialog.CheckBox(), Qt::LeftButton, Qt::NoModifier, QPoint(5, 9));
    QVERIFY(dialog.AcceptButton()->isEnabled());
    Click(dialog.AcceptButton());
    QCOMPARE(dialog.result(), int(QDialog::Accepted));

    ConfirmDialog logout(nullptr, LogoutConfirmSpec());
    QCOMPARE(logout.height(), 200);
    // This spec has no check box, so the accessor gives null and callers must test it before use.
    // The dialog is not shown here: its sizes and texts are in place once it is constructed.
    QVERIFY(logout.CheckBox() == nullptr);
    QCOMPARE(logout.AcceptButton()->y(), 136);
    QCOMPARE(logout.AcceptButton()->text(), QString::fromUtf8("로그아웃"));
  }

  void NewVolumeDialogSwitchesTypeAndFollowsTheModel() {
    NewVolumeDialogModel model;
    model.Initialise(Region(100 * kMiB));
    // Both callables give fixed answers, so the result does not depend on the machine that runs
    // the test. The dialog works on the model passed in, which the test reads after the dialog has
    // closed.
    NewVolumeDialog dialog(nullptr, model, 1, [] { return true; }, [] { return 0x4u; });
    dialog.show();
    QCOMPARE(dialog.height(), 575);
    QCOMPARE(dialog.CreateButton()->y(), 511);
    // A region of 100 MiB offers 98 as the largest volume, and the edit starts with that maximum.
    QCOMPARE(dialog.SizeEdit()->text(), QString("98"));
    QCOMPARE(dialog.Cipher()->currentText(), QString("AES-NI 256"));
    QTest::mouseClick(dialog.SimpleRadio(), Qt::LeftButton, Qt::NoModifier, QPoint(5, 9));
    // The simple type hides the password part and the dialog shrinks from 575 to 340. The button
    // keeps its distance from the bottom: 575 - 64 = 511 and 340 - 64 = 276.
    QCOMPARE(dialog.height(), 340);
    QCOMPARE(dialog.CreateButton()->y(), 276);
    QVERIFY(!dialog.Password()->isVisible());
    QTest::mouseClick(dialog.SecureRadio(), Qt::LeftButton, Qt::NoModifier, QPoint(5, 9));
    QCOMPARE(dialog.height(), 575);

    MessageCatcher message;
    // Too large: the message with the maximum, the size set back to it and focused.
    dialog.SizeEdit()->setText("1,000");
    // Armed again before each click that should be refused, because one arming answers a single
    // box.
    message.Arm();
    Click(dialog.CreateButton());
    QCOMPARE(message.text, QString::fromUtf8("만들수 있는 볼륨의 최대 크기는 98M 입니다."));
    QCOMPARE(dialog.SizeEdit()->text(), QString("98"));
    QVERIFY(dialog.isVisible());
    // Passwords that differ: both edits emptied, the password focused.
    QTest::keyClicks(dialog.Password(), "abc123");
    QTest::keyClicks(dialog.Confirmation(), "abc124");
    message.Arm();
    Click(dialog.CreateButton());
    QCOMPARE(message.text, QString::fromStdString(GetMessageText(339)));
    // Both fields are empty again, so the keys typed next form a whole password and are not added
    // to the old one.
    QVERIFY(dialog.Password()->text().isEmpty() && dialog.Confirmation()->text().isEmpty());
    // A confirmation missing: the message, the password kept, the confirmation focused.
    QTest::keyClicks(dialog.Password(), "abc123");
    message.Arm();
    Click(dialog.CreateButton());
    QCOMPARE(message.text, QString::fromStdString(GetMessageText(338)));
    QCOMPARE(dialog.Password()->text(), QString("abc123"));
    QTest::keyClicks(dialog.Confirmation(), "abc123");
    // No catcher is armed, since all the fields are now valid and no message may open. The size is
    // still the 98 that the first refusal put back.
    Click(dialog.CreateButton());
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QVERIFY(model.Request().secure);
    QCOMPARE(model.Request().size, 98 * kMiB);
    QCOMPARE(model.Request().cipher, kNewVolumeAesNi);
  }

  void FormatModelOffersWhatTheVolumeCanCarryAndChecksTheLabel() {
    // The sizes sit on both sides of the limit for FAT: 4096 MiB still offers it, 4097 MiB does
    // not. The preselected system moves from FAT to FAT32 to NTFS as the volume grows.
    struct Size {
      uint64_t bytes;
      const char* offered;
      const char* selected;
    } sizes[] = {{20 * kMiB, "FAT NTFS", "FAT"},
                 {4096 * kMiB, "FAT FAT32 NTFS", "FAT32"},
                 {4097 * kMiB, "FAT32 NTFS", "NTFS"}};
    for (const auto& c : sizes) {
      DriveProperties drive;
      drive.letter = 'E';
      drive.capacityBytes = c.bytes;
      FormatDialogModel model;
      model.Initialise(drive);
      std::string offered;
      // Joins the names with single spaces, so that one comparison covers both the choice and its
      // order.
      for (const auto& name : model.FileSystems()) offered += (offered.empty() ? "" : " ") + name;
      QCOMPARE(offered, std::string(c.offered));
      QCOMPARE(model.FileSystem(), std::string(c.selected));
    }
    // A refused label has no command line. "TWELVE CHARS" is 12 characters, one more than a FAT
    // label holds. An empty label is accepted and leaves the /V switch out, while a label with a
    // space has the whole switch in quotes.
    struct Label {
      const char* fileSystem;
      const char* label;
      bool accepted;
      const char* commandLine;
    } labels[] = {
        {"FAT32", "MY DATA", true, "FORMAT.COM E: /FS:FAT32 \"/V:MY DATA\" /Q /X /Y"},
        {"FAT32", "", true, "FORMAT.COM E: /FS:FAT32 /Q /X /Y"},
        {"FAT32", "TWELVE CHARS", false, nullptr},
        {"FAT32", "A\"B", false, nullptr},
        {"FAT32", "자료", false, nullptr},  // FAT labels are written in plain characters only
        {"NTFS", "자료 보관", true, "FORMAT.COM E: /FS:NTFS \"/V:자료 보관\" /Q /X /Y"},
        {"NTFS", "a:b", false, nullptr},
    };
    for (const auto& c : labels) {
      DriveProperties drive;
      drive.letter = 'E';
      // Above 4096 MiB the list is FAT32 then NTFS, which is what makes the indexes 0 and 1 below
      // correct. A smaller volume would put FAT first.
      drive.capacityBytes = 8192 * kMiB;
      FormatDialogModel model;
      model.Initialise(drive);
      model.SelectFileSystem(c.fileSystem == std::string("NTFS") ? 1 : 0);
      QCOMPARE(model.FileSystem(), std::string(c.fileSystem));
      model.label = c.label;
      const FormatVerdict verdict = model.Start();
      QCOMPARE(verdict.action == FormatVerdict::Action::kConfirm, c.accepted);
      // The label gets the focus exactly when it is refused.
      QCOMPARE(verdict.focusLabel, !c.accepted);
      if (c.commandLine) QCOMPARE(model.CommandLine(), std::string(c.commandLine));
    }
  }

 private:
  std::unique_ptr<kelvara::testing::DialogMachine> machine_;
};

// Supplies main with the application object that widgets need. The moc file is included after it
// because the Q_OBJECT class is declared in this source file and not in a header.
QTEST_MAIN(DialogsTest)
#include "dialogs_test.moc"
