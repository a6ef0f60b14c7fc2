// The login, password change, secure volume properties and disk initialisation dialogs with real
// mouse and key events, over real secure volumes on virtual disks: sizes, places, ids and texts,
// every check's message with the field it empties and focuses, and the OK and cancel paths.
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QRadioButton>
#include <QtTest>
#include <memory>

#include "app/dialogs/initialise_disk_dialog.h"
#include "app/dialogs/login_dialog.h"
#include "app/dialogs/password_change_dialog.h"
#include "app/dialogs/password_edit.h"
#include "app/dialogs/volume_properties_dialog.h"
#include "app/skin_button.h"
#include "app/text_drawing.h"
#include "dialog_test_support.h"
#include "login_test_support.h"

using namespace kelvara;
using namespace kelvara::testing;

namespace {

// Place of the first button of a pair in a dialog 446 wide. It runs from 108 to 218, which leaves
// 5 before the middle at 223, and its top is 64 above the bottom edge.
QRect PairFirst(int dialogHeight) { return QRect(446 / 2 - 115, dialogHeight - 64, 110, 34); }

}  // namespace

class VolumeDialogsTest : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase() { InstallKoreanFaceSubstitution(); }
  // New for each test, because the tests write to their volumes: a changed password or alias must
  // not reach the next one.
  void init() { machine_ = std::make_unique<DialogMachine>(); }
  void cleanup() { machine_.reset(); }

  void LoginDialogChecksThePasswordAndFillsTheRequest() {
    TestSecureVolume v = machine_->MakeVolume();
    const VolumeSelection s = machine_->Select(v);
    // Collects the messages in a list instead of opening boxes, so the Enter key below returns at
    // once and nothing has to answer.
    RecordingLoginHost host;
    RegistryStore store;
    // Bit 0 stands for A:, so 0x4 is bit 2, drive C:. The letter list below therefore begins at
    // D:.
    LoginDialogModel model(s, host, store, [] { return 0x4u; });  // C: in use
    LoginRequest request;
    LoginDialog dialog(nullptr, model, &request);
    QCOMPARE(dialog.size(), QSize(446, kLoginDialogHeight));
    QCOMPARE(dialog.OkButton()->geometry(), PairFirst(kLoginDialogHeight));
    QCOMPARE(dialog.OkButton()->text(), Catalogue(kMsgLoginTitle));
    QCOMPARE(dialog.Control(kLoginPasswordId), static_cast<QWidget*>(dialog.Password()));
    QCOMPARE(dialog.Password()->echoMode(), QLineEdit::Password);
    QCOMPARE(dialog.Letters()->itemText(0), QString::fromUtf8("자동"));
    QCOMPARE(dialog.Letters()->itemText(1), QString("D:"));
    // The first entry is the automatic choice; the 26 letters without A, B and C make the other
    // 23.
    QCOMPARE(dialog.Letters()->count(), 1 + 23);  // D to Z
    QCOMPARE(dialog.FixedDisk()->text(), QString::fromUtf8("로컬 디스크로 로그인"));
    QCOMPARE(dialog.ReadOnly()->text(), QString::fromUtf8("읽기전용으로 로그인"));
    QCOMPARE(dialog.Tray()->text(), QString::fromUtf8("로그인 후, 트레이로 최소화"));
    QVERIFY(ShowActive(&dialog));
    QVERIFY(dialog.Password()->hasFocus());

    // The accepted password has to be the last row, since it closes the dialog.
    struct Case {
      const char* typed;
      const char* message;  // empty: accepted
      bool cleared;
    } cases[] = {
        {"", "비밀번호를 입력해 주십시요.", false},
        {"wrong#pass1", "입력하신 비밀번호가 맞지 않습니다.\n\n다시한번 확인하여 주시기 바랍니다.", true},
        {"first#pass1", "", true},
    };
    for (const auto& c : cases) {
      // Empties the record so that the count of one below refers to this attempt.
      host.shown.clear();
      dialog.Password()->clear();
      QTest::keyClicks(dialog.Password(), c.typed);
      // Takes the focus away from the password, so that finding it there afterwards proves the
      // refusal moved it back.
      dialog.Letters()->setFocus();
      QTest::keyClick(dialog.Letters(), Qt::Key_End);  // Z:
      QTest::keyClick(&dialog, Qt::Key_Return);         // Enter is the login button
      if (*c.message) {
        QCOMPARE(host.shown.size(), size_t(1));
        QCOMPARE(QString::fromStdString(host.shown[0].text), QString::fromUtf8(c.message));
        QVERIFY(dialog.isVisible());
        QVERIFY(dialog.Password()->hasFocus());
      }
      // The field is empty either because the dialog cleared it or because nothing was typed. The
      // first row is the second kind: not cleared, yet empty.
      QCOMPARE(dialog.Password()->text().isEmpty(), c.cleared || !*c.typed);
    }
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QCOMPARE(request.driveLetter, 'Z');
    // Proves that the request carries a key block which opens this very volume, and not just that
    // the dialog closed with OK.
    QVERIFY(KeyBlockOpensVolume(v.disk, request.driverKeyBlock.Data(), request.regionStart, v.sectorSize));
    // The letter picked is also stored as the default for later logins.
    QCOMPARE(ReadLoginOptions(store).defaultLetter, 'Z');

    // Cancel: the dialog closes without a login.
    LoginRequest none;
    LoginDialog again(nullptr, model, &none);
    // Queued before Run, which does not return until the dialog closes. The close button has no
    // accessor of its own and is found by its id.
    QTimer::singleShot(0, [&again] { Click(static_cast<SkinButton*>(again.Control(kCancelButtonId))); });
    QCOMPARE(again.Run(), LoginDialogAction::kCloseCancelled);
    // The request keeps its initial zero letter, so a cancelled dialog has filled in nothing.
    QCOMPARE(none.driveLetter, char(0));
  }

  void PasswordChangeDialogDoesWhatEachVerdictSays() {
    TestSecureVolume v = machine_->MakeVolume();
    const VolumeSelection s = machine_->Select(v);
    PasswordChangeModel model(s);
    PasswordChangeDialog dialog(nullptr, model);
    QCOMPARE(dialog.size(), QSize(446, kPasswordChangeHeight));
    QCOMPARE(dialog.ChangeButton()->geometry(), PairFirst(kPasswordChangeHeight));
    QCOMPARE(dialog.ChangeButton()->text(), QString::fromUtf8("변경"));
    QCOMPARE(dialog.Control(kPasswordNewId), static_cast<QWidget*>(dialog.NewPassword()));
    // The three fields share one byte limit. A new password longer than the login field takes
    // could not be typed there later.
    for (PasswordEdit* edit : {dialog.Current(), dialog.NewPassword(), dialog.Confirmation()}) {
      QCOMPARE(edit->echoMode(), QLineEdit::Password);
      QCOMPARE(edit->MaxAnsiBytes(), kVolumePasswordBytes);
    }
    QVERIFY(ShowActive(&dialog));
    QVERIFY(dialog.Current()->hasFocus());

    // The values index the fields array below, which must keep the same order.
    enum Field { kCur, kNew, kConf };
    // The rows follow the order of the checks: missing fields, a confirmation that differs, an
    // unchanged password, the password rule, then the current password against the volume.
    // "abcdef" has no digit and "abc12" has five characters; "abc123" passes. The success comes
    // last because it closes the dialog.
    struct Case {
      const char *current, *fresh, *confirmation;
      uint32_t message;
      const char* kept;  // which fields keep their text: 'c', 'n', 'f'
      Field focus;
    } cases[] = {
        {"", "", "", kMsgEnterCurrentPassword, "", kCur},
        {"first#pass1", "", "", kMsgEnterNewPassword, "c", kNew},
        {"first#pass1", "abc123", "", kMsgEnterConfirmation, "cn", kConf},
        {"first#pass1", "abc123", "abc124", kMsgPasswordsDiffer, "c", kNew},
        {"first#pass1", "first#pass1", "first#pass1", kMsgPasswordUnchanged, "c", kNew},
        {"first#pass1", "abcdef", "abcdef", kMsgPasswordRule, "c", kNew},
        {"first#pass1", "abc12", "abc12", kMsgPasswordRule, "c", kNew},
        {"wrong#pass1", "abc123", "abc123", kMsgWrongPassword, "", kCur},
        {"first#pass1", "abc123", "abc123", kMsgPasswordChanged, "", kCur},
    };
    PasswordEdit* fields[] = {dialog.Current(), dialog.NewPassword(), dialog.Confirmation()};
    for (const auto& c : cases) {
      const char* typed[] = {c.current, c.fresh, c.confirmation};
      // Every field is typed again, because the verdict before emptied some of them and kept
      // others.
      for (int i = 0; i < 3; ++i) {
        fields[i]->clear();
        QTest::keyClicks(fields[i], typed[i]);
      }
      MessageAnswers answers;
      Click(dialog.ChangeButton());
      QCOMPARE(answers.texts, QStringList{Catalogue(c.message)});
      // After the change the dialog is closed, so the checks for an open dialog are skipped and
      // the loop ends.
      if (c.message == kMsgPasswordChanged) break;
      QVERIFY(dialog.isVisible());
      // A field must be empty if nothing was typed or if its letter is not in kept. With kept "c"
      // and all three typed, "cnf"[0] is found and the current password stays, while the new one
      // and its confirmation must be gone.
      for (int i = 0; i < 3; ++i)
        QCOMPARE(fields[i]->text().isEmpty(), !*typed[i] || !std::strchr(c.kept, "cnf"[i]));
      QCOMPARE(dialog.focusWidget(), static_cast<QWidget*>(fields[c.focus]));  // once the box has gone
    }
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    // Success also wipes all three fields, so no password stays in the closed dialog.
    for (PasswordEdit* edit : fields) QVERIFY(edit->text().isEmpty());
    // Both checks are needed: the first shows that the new password was written to the volume, the
    // second that the old one was replaced and not kept beside it.
    QVERIFY(DialogMachine::Opens(s, "abc123"));
    QVERIFY(!DialogMachine::Opens(s, "first#pass1"));
  }

  void SecurePropertiesDialogShowsTheHeaderAndWritesAChangedAlias() {
    VolumeOptions o;
    o.aliasAnsi = "Old name";
    o.cipher = 3;
    TestSecureVolume v = machine_->MakeVolume(o);
    // Letter 0 stands for a volume without a drive letter; its alias is not written even when
    // edited. The row that does write comes last, because every row expects to open with "Old
    // name".
    struct Case {
      const char* what;
      char letter;
      const char* typed;  // replaces the alias; null: not edited
      bool accepted;
      const char* stored;
    } cases[] = {
        {"unchanged", 'F', nullptr, false, "Old name"},
        {"changed, no letter", 0, "Other", false, "Old name"},
        {"changed", 'F', "New name", true, "New name"},
    };
    for (const auto& c : cases) {
      // Selected anew for each row, so the dialog starts from the volume and not from the edits of
      // the row before.
      VolumeSelection s = machine_->Select(v, c.letter);
      VolumePropertiesModel model(s);
      VolumePropertiesDialog dialog(nullptr, model);
      QCOMPARE(dialog.size(), QSize(446, kPropertiesHeight));
      QCOMPARE(dialog.OkButton()->geometry(), PairFirst(kPropertiesHeight));
      QCOMPARE(dialog.Alias()->text(), QString("Old name"));
      QVERIFY(ShowActive(&dialog));
      if (c.typed) {
        dialog.Alias()->setFocus();
        dialog.Alias()->selectAll();
        QTest::keyClicks(dialog.Alias(), c.typed);
      }
      Click(dialog.OkButton());
      // OK closes the dialog in all three rows. Accepted is the result when an alias was written,
      // Rejected when there was nothing to write.
      QCOMPARE(dialog.result(), int(c.accepted ? QDialog::Accepted : QDialog::Rejected));
      SecureHeaderInfo info;
      // Reads the header back from the volume, so the comparison shows what was stored and not
      // what the dialog displays.
      QCOMPARE(ReadSecureHeader(LocationOfSelection(s), nullptr, &info, nullptr), 1);
      QCOMPARE(std::string(info.alias), std::string(c.stored));
    }
    // What the header says, each value marked up: the cipher's name, the mode.
    VolumePropertiesModel model(machine_->Select(v, 'F'));
    // The volume was made with cipher 3, which the model shows under this name. The marks before
    // the text are part of the value and have to match as well.
    QCOMPARE(model.CipherValue(), std::string("<009,700,064,065,069>BLOWFISH"));
    QCOMPARE(model.ModeValue(), std::string("<009,700,064,065,069>CBC(Cipher-Block Chaining)"));
    QCOMPARE(model.DriveLetterValue(), std::string("<009,700,064,065,069>F:"));

    // An alias of 256 bytes from the disk, with line breaks and bytes CP949 cannot read, is
    // shown on one line and cut to what the field holds.
    VolumeSelection odd = machine_->Select(v, 'F');
    // Changes the selection in memory, not the volume. The terminator at index 256 comes after a
    // completely filled alias, so the text has no earlier end.
    std::memset(odd.record.alias, 'A', 256);
    // Seven bytes: three letters, a line feed, a tab and two bytes outside the code page. They
    // overwrite the first seven of the filled alias and leave the rest as it was.
    std::memcpy(odd.record.alias, "a\nb\tc\xff\xfe", 7);
    odd.record.alias[256] = 0;
    VolumePropertiesModel oddModel(odd);
    VolumePropertiesDialog oddDialog(nullptr, oddModel);
    const QString shown = oddDialog.Alias()->text();
    QVERIFY(!shown.contains('\n') && !shown.contains('\t'));
    QVERIFY(shown.size() <= 256);
    // The line feed and the tab each become one space, so the letters stay apart.
    QVERIFY(shown.startsWith("a b c"));
  }

  void InitialiseDialogNeedsItsCheckBoxAndGivesTheStyle() {
    // The first disk is 1 GiB and starts with MBR. The other has 3,000,000,000,000 bytes, more
    // than the 2,199,023,255,552 that MBR can address with 512-byte sectors, and starts with GPT
    // where the version allows it. In the last row the click lands on a disabled radio, so the
    // style stays MBR.
    struct Case {
      uint64_t diskBytes;
      WindowsVersion version;
      bool gptFirst, gptEnabled;
      bool clickOther;  // click the other radio before initialising
      uint32_t style;
    } cases[] = {
        {1ull << 30, {10, 0}, false, true, false, kStyleMbr},
        {1ull << 30, {10, 0}, false, true, true, kStyleGpt},
        {3000000000000ull, {6, 1}, true, true, false, kStyleGpt},
        {3000000000000ull, {5, 1}, false, false, true, kStyleMbr},  // XP: GPT greyed
    };
    for (const auto& c : cases) {
      DiskOpTarget disk;
      disk.diskNumber = 2;
      disk.wholeDisk = true;
      disk.diskSizeBytes = c.diskBytes;
      InitialiseDiskDialogModel model;
      // The version is passed in and not asked of the system, so every row can be run on one
      // machine.
      model.Initialise(disk, c.version);
      // The size text is shown as given. It is the same for both disk sizes, so the style does not
      // depend on it.
      InitialiseDiskDialog dialog(nullptr, model, QString::fromUtf8("1.00 GB"));
      QCOMPARE(dialog.size(), QSize(446, kInitialiseDialogHeight));
      QCOMPARE(dialog.InitialiseButton()->geometry(), QRect(446 / 2 - 115, kInitialiseButtonsY, 110, 34));
      QCOMPARE(dialog.InitialiseButton()->text(), QString::fromUtf8("초기화"));
      QCOMPARE(dialog.MbrRadio()->text(), QString::fromUtf8("MBR (마스터 부트 레코드)"));
      QCOMPARE(dialog.GptRadio()->text(), QString::fromUtf8("GPT (GUID 파티션 테이블)"));
      QCOMPARE(dialog.ConfirmBox()->text(), QString::fromUtf8("저장장치 내의 모든 데이터를 삭제 합니다."));
      QCOMPARE(dialog.Control(kInitialiseConfirmId), static_cast<QWidget*>(dialog.ConfirmBox()));
      QCOMPARE(dialog.GptRadio()->isChecked(), c.gptFirst);
      QCOMPARE(dialog.GptRadio()->isEnabled(), c.gptEnabled);
      QVERIFY(ShowActive(&dialog));
      if (c.clickOther)
        QTest::mouseClick(c.gptFirst ? dialog.MbrRadio() : dialog.GptRadio(), Qt::LeftButton, Qt::NoModifier, QPoint(5, 9));
      // Checked after the radio click: choosing a style is not enough to enable the button, the
      // confirmation is needed too.
      QVERIFY(!dialog.InitialiseButton()->isEnabled());
      QTest::keyClick(&dialog, Qt::Key_Return);  // Enter does nothing
      QVERIFY(dialog.isVisible());
      QTest::mouseClick(dialog.ConfirmBox(), Qt::LeftButton, Qt::NoModifier, QPoint(5, 9));
      QVERIFY(dialog.InitialiseButton()->isEnabled());
      Click(dialog.InitialiseButton());
      QCOMPARE(dialog.result(), int(QDialog::Accepted));
      // The style is read from the model after the dialog has closed, so a click on a radio must
      // have reached the model.
      QCOMPARE(model.Style(), c.style);
    }
    // Escape is the close button.
    DiskOpTarget disk;
    disk.wholeDisk = true;
    InitialiseDiskDialogModel model;
    model.Initialise(disk, WindowsVersion{});
    InitialiseDiskDialog dialog(nullptr, model, QString::fromUtf8("1.00 GB"));
    QVERIFY(ShowActive(&dialog));
    QTest::keyClick(&dialog, Qt::Key_Escape);
    // Escape closes the dialog without the confirmation box being ticked, and the result tells the
    // caller not to initialise.
    QCOMPARE(dialog.result(), int(QDialog::Rejected));
  }

 private:
  std::unique_ptr<DialogMachine> machine_;
};

QTEST_MAIN(VolumeDialogsTest)
#include "volume_dialogs_test.moc"
