// The shrink dialog with real mouse and key events on the offscreen platform, over a table of the
// test's own: its places and texts, the query under the busy popup, the live "size after", the
// refusals 377 and 378, a shrink that succeeds and one that fails (message 380 with the stage and
// the system's text), and the command's gate and refresh on a virtual disk of a private root.
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <memory>

#include "app/dialogs/shrink_dialog.h"
#include "app/dialogs/up_down.h"
#include "app/frame/application.h"
#include "app/message_box.h"
#include "app/skin_button.h"
#include "app/text_drawing.h"
#include "disk/disk_op_selection.h"
#include "platform/drive_layout.h"
#include "platform/message_catalogue.h"
#include "platform/physical_drive.h"
#include "platform/virtual_disk.h"
#include "platform/win_error.h"

using namespace kelvara;

namespace {

// Runs the shrink dialog and the command that opens it against functions that stand in for the
// volume library. The global library record holds the answers to give and logs the calls made, and
// init() resets it before each test. Message boxes and the command's dialog run their own event
// loops and block the caller, so timers started beforehand answer them from inside those loops.
// The model is first tested alone, then the dialog, and last the command on a virtual disk under a
// temporary root that initTestCase() sets for the whole run.
constexpr uint64_t kMiB = 1ull << 20;

// The library as the test answers for it.
struct FakeLibrary {
  // Zero means failure for both result fields, and any other value success. The defaults let both
  // calls succeed with a maximum of 0.
  int32_t queryResult = 1;
  uint64_t maximum = 0;
  int32_t shrinkResult = 1;
  uint32_t lastError = 0, stage = 0;
  // The calls in the order they arrived; tests compare these lists to show that a call was made
  // once, or not at all.
  std::vector<std::pair<char, uint64_t>> shrinks;
  std::vector<char> queries;
} library;

// The function gets no context argument, so it works on the global record. On failure *maxMb is
// left as the caller had it.
int32_t Query(char letter, uint64_t* maxMb) {
  library.queries.push_back(letter);
  if (library.queryResult) *maxMb = library.maximum;
  return library.queryResult;
}
// Joins the two 32-bit halves of the amount. The cast has to come before the shift, as shifting a
// 32-bit value by 32 is undefined. For 2^33 MB, high is 2 and low is 0, which gives 8589934592.
int32_t Shrink(char letter, uint32_t low, uint32_t high) {
  library.shrinks.emplace_back(letter, static_cast<uint64_t>(high) << 32 | low);
  return library.shrinkResult;
}
// The stage goes out twice, through the pointer and as the return value.
uint32_t Error(uint32_t* lastError, uint32_t* stage) {
  *lastError = library.lastError;
  *stage = library.stage;
  return library.stage;
}
ShrinkOps Table() {
  ShrinkOps ops;
  ops.queryMaxShrink = Query;
  ops.shrinkVolume = Shrink;
  ops.getShrinkError = Error;
  return ops;
}

// Stands in for the lookup of the volume's size: 10000 MB for whatever letter is asked.
bool TenThousandMegabytes(char, uint64_t* bytes) {
  *bytes = 10000 * kMiB;
  return true;
}

// Value initialisation zeroes the other fields. These are enough for ShrinkOffered to accept the
// selection, so a test can spoil one field and see it refused.
VolumeSelection NtfsE() {
  VolumeSelection s{};
  s.record.driveLetter = 'E';
  s.record.ntfs = 1;
  s.record.partitionNumber = 1;
  return s;
}

void Click(QWidget* w) { QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, QPoint(w->width() / 2, w->height() / 2)); }

// Deleting the selected text first makes the typed text replace the old amount instead of adding
// to it. Going through key events makes the dialog react to each keystroke, which setText would
// not imitate.
void TypeInto(QLineEdit* edit, const char* text) {
  edit->setFocus();
  edit->selectAll();
  QTest::keyClick(edit, Qt::Key_Delete);
  QTest::keyClicks(edit, text);
}

// Answers every message box that opens with OK and keeps their texts.
class MessageAnswerer {
 public:
  // Must exist before the click that opens a box: that click does not return until the box closes,
  // and this timer, running in the box's own event loop, is what closes it.
  MessageAnswerer() {
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      // The cast leaves other modal windows alone, such as the shrink dialog itself, and a null
      // result when no modal window is open.
      if (auto* box = qobject_cast<MessageBoxDialog*>(QApplication::activeModalWidget())) {
        // The text is copied before done() ends the box, since the box may be gone afterwards.
        texts.push_back(box->Text());
        box->done(IDOK);
      }
    });
    timer_.start(20);
  }
  std::vector<QString> texts;

 private:
  // As a member the timer ends with this object, so its callback cannot run on a destroyed one.
  QTimer timer_;
};

// The frame's sink as the command uses it.
class RecordingSink : public FrameSink {
 public:
  void PostFrameCommand(uint32_t code) override { commands.push_back(code); }
  void SetPendingBalloon(const std::string&) override {}
  void SetPendingError(const PendingError&) override {}
  // Other flags are ignored, so busy holds just the changes of DiskWorkBusy and can be compared as
  // a whole sequence.
  void SetFrameFlag(FrameFlag flag, bool value) override {
    if (flag == FrameFlag::DiskWorkBusy) busy.push_back(value);
  }
  void SetBusyText(uint32_t) override {}
  void WaitForBusyPopup() override {}
  std::vector<uint32_t> commands;
  std::vector<bool> busy;
};

// The expected text comes from the catalogue by id, so the comparison follows the catalogue's
// wording.
QString Text(uint32_t id) { return QString::fromStdString(GetMessageText(id)); }

}  // namespace

class ShrinkDialogTest : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase() {
    QVERIFY(root_.isValid());
    // Set before any test runs, so that MachineRoot::Current() in the last test works under the
    // temporary directory and not on the machine's own root.
    qputenv("KELVARA_ROOT", root_.path().toUtf8());
    InstallKoreanFaceSubstitution();
  }
  // Qt calls this before each test function. Without it the logged calls and results of one test
  // would carry over into the next.
  void init() { library = FakeLibrary{}; }

  void ModelTextsAndVerdicts() {
    ShrinkDialogModel model;
    // The extra 12345 bytes are less than one MB, so the total below shows that the size is
    // rounded down.
    model.Initialise('E', true, 10000 * kMiB + 12345);
    QCOMPARE(model.TotalMb(), 10000u);
    QCOMPARE(QString::fromStdString(model.TotalText()), QString("<009,700,000,000,000>10000 "));
    QCOMPARE(QString::fromStdString(model.TitleText()), QString::fromUtf8("볼륨 축소 (E:\\)"));
    // Total minus typed amount: 10000 - 2500 = 7500. Commas are skipped and an empty field counts
    // as 0. An amount above the total gives a negative number, 10000 - 12000 = -2000, so the
    // subtraction must not wrap around.
    QCOMPARE(model.SizeAfterText("2500"), std::string("7500"));
    QCOMPARE(model.SizeAfterText("2,500"), std::string("7500"));
    QCOMPARE(model.SizeAfterText(""), std::string("10000"));
    QCOMPARE(model.SizeAfterText("12000"), std::string("-2000"));
    // Commas are skipped and reading stops at the first other character, so the 6 after the x is
    // not used.
    QCOMPARE(ShrinkDialogModel::ParseAmount("1,234,5x6"), 12345u);
    // An amount too big for 64 bits stays at the largest value. If it wrapped around it could
    // become a small number and pass the check against the maximum.
    QCOMPARE(ShrinkDialogModel::ParseAmount("99999999999999999999999"), UINT64_MAX);
    model.SetMaximum(7442);
    QCOMPARE(QString::fromStdString(model.MaximumText()), QString("<009,700,255,035,011>7442"));
    struct Case {
      const char* typed;
      bool start;
      uint32_t messageId;
      const char* message;
    } cases[] = {
        {"7443", false, 377, "축소할 수 있는 최대 사이즈는 7442 MB입니다."},
        {"99999999999999999999", false, 377, "축소할 수 있는 최대 사이즈는 7442 MB입니다."},
        {"0", false, 378, "축소할 사이즈는 지정해 주십시오."},
        {"", false, 378, "축소할 사이즈는 지정해 주십시오."},
        {"7,442", true, 0, ""},
        {"1", true, 0, ""},
    };
    // The order of the cases counts: the last one accepts 1, and that is the amount RequestedMb()
    // returns after the loop.
    for (const auto& c : cases) {
      ShrinkDialogModel::Verdict v = model.Check(c.typed);
      QCOMPARE(v.start, c.start);
      QCOMPARE(v.messageId, c.messageId);
      QCOMPARE(QString::fromStdString(v.message), QString::fromUtf8(c.message));
      // A refusal also supplies the text to put back into the field, which is the maximum.
      if (!c.start) QCOMPARE(v.editText, std::string("7442"));
    }
    QCOMPARE(model.RequestedMb(), 1u);
    QCOMPARE(QString::fromStdString(model.FailureText(5)), QString::fromUtf8("볼륨을 축소할 수 없습니다. (에러코드:5)"));
  }

  void NothingReclaimableLeavesOnlyCancelAndClose() {
    Application app;
    library.maximum = 0;
    ShrinkDialog dialog(nullptr, NtfsE(), Table(), TenThousandMegabytes);
    QCOMPARE(dialog.size(), QSize(446, kShrinkDialogHeight));
    // The two buttons sit around the middle of the 446 pixel width: this one spans 108 to 217 and
    // Cancel starts at 228, leaving 10 pixels between them.
    QCOMPARE(dialog.ShrinkButton()->geometry(), QRect(446 / 2 - 115, 256, 110, 34));
    QCOMPARE(dialog.CancelButton()->geometry(), QRect(446 / 2 + 5, 256, 110, 34));
    QCOMPARE(dialog.AmountEdit()->geometry(), QRect(298, 55 + 83, 80, 20));
    QCOMPARE(dialog.AmountEdit()->text(), QString("0"));
    // Everything is closed until the query has answered.
    QVERIFY(!dialog.CloseButton()->isEnabled());
    QVERIFY(!dialog.CancelButton()->isEnabled());
    QVERIFY(!dialog.AmountEdit()->isEnabled());
    dialog.show();
    // The query runs once the dialog is shown, so the test lets events pass until its answer has
    // opened the buttons. After this line the enabled states below are final.
    QTRY_VERIFY(dialog.CancelButton()->isEnabled());
    QCOMPARE(library.queries, std::vector<char>{'E'});
    QVERIFY(dialog.CloseButton()->isEnabled());
    QVERIFY(!dialog.ShrinkButton()->isEnabled());
    QVERIFY(!dialog.Spin()->isEnabled());
    QVERIFY(!dialog.AmountEdit()->isEnabled());
    // The pointer to the popup must be cleared again after the query.
    QCOMPARE(app.busyPopup.load(), nullptr);
    Click(dialog.CancelButton());
    QCOMPARE(dialog.result(), int(QDialog::Rejected));
    QVERIFY(library.shrinks.empty());
  }

  void AmountFollowsKeysAndRefusalsPutTheMaximumBack() {
    Application app;
    library.maximum = 5000;
    MessageAnswerer answers;
    ShrinkDialog dialog(nullptr, NtfsE(), Table(), TenThousandMegabytes);
    dialog.show();
    QTRY_VERIFY(dialog.ShrinkButton()->isEnabled());
    QCOMPARE(dialog.AmountEdit()->text(), QString("5000"));
    QVERIFY(dialog.Spin()->isEnabled());

    // "size after" follows every keystroke, drawn in its own area.
    const QRect area = ShrinkDialog::SizeAfterRect();
    TypeInto(dialog.AmountEdit(), "2500");
    // Only the area of the remaining size is grabbed, so the edit field's own change cannot make
    // the pictures differ. It shows 7500 for 2500 and 9975 for 25; typing 2500 again must give the
    // identical picture.
    QImage at2500 = dialog.grab(area).toImage();
    TypeInto(dialog.AmountEdit(), "25");
    QImage at25 = dialog.grab(area).toImage();
    QVERIFY(at2500 != at25);
    TypeInto(dialog.AmountEdit(), "2500");
    QCOMPARE(dialog.grab(area).toImage(), at2500);
    QCOMPARE(dialog.Model().SizeAfterText(dialog.AmountEdit()->text().toStdString()), std::string("7500"));

    // One above the maximum, the smallest amount refused as too large.
    TypeInto(dialog.AmountEdit(), "5001");
    Click(dialog.ShrinkButton());
    QCOMPARE(answers.texts.size(), size_t{1});
    QCOMPARE(answers.texts[0], QString::fromUtf8("축소할 수 있는 최대 사이즈는 5000 MB입니다."));
    QCOMPARE(dialog.AmountEdit()->text(), QString("5000"));
    QVERIFY(dialog.isVisible());

    TypeInto(dialog.AmountEdit(), "0");
    Click(dialog.ShrinkButton());
    QCOMPARE(answers.texts.size(), size_t{2});
    QCOMPARE(answers.texts[1], Text(378));
    QCOMPARE(dialog.AmountEdit()->text(), QString("5000"));
    // Neither refusal may have reached the library.
    QVERIFY(library.shrinks.empty());
    QVERIFY(dialog.isVisible());

    // The spin's range is 1 to the maximum; a typed amount with separators counts without them.
    TypeInto(dialog.AmountEdit(), "4,999");

    // Looked at by a person: the dialog after the query, all Korean text whole.
    const QByteArray build = qgetenv("KELVARA_BUILD_DIR");
    // The picture is saved only when the build directory is given, so a run without it leaves no
    // file behind.
    if (!build.isEmpty()) {
      QDir().mkpath(QString::fromUtf8(build) + "/screenshots");
      QVERIFY(dialog.grab().save(QString::fromUtf8(build) + "/screenshots/shrink_dialog.png"));
    }

    // The field holds "4,999" here, and the library must receive 4999.
    Click(dialog.ShrinkButton());
    QTRY_VERIFY(!dialog.isVisible());
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QCOMPARE(library.shrinks.size(), size_t{1});
    QCOMPARE(library.shrinks[0], std::make_pair('E', uint64_t{4999}));
    QCOMPARE(answers.texts.size(), size_t{2});  // a shrink that worked shows nothing
  }

  void FailedShrinkShowsTheStageAndTheSystemText() {
    Application app;
    // 2^33 MB splits into a high half of 2 and a low half of 0, so losing the high half would send
    // 0 to the library.
    library.maximum = 1ull << 33;  // more than 32 bits of MB: the halves travel separately
    library.shrinkResult = 0;
    library.lastError = ERROR_BUSY;
    library.stage = 5;
    MessageAnswerer answers;
    ShrinkDialog dialog(nullptr, NtfsE(), Table(), TenThousandMegabytes);
    dialog.show();
    QTRY_VERIFY(dialog.ShrinkButton()->isEnabled());
    QCOMPARE(dialog.AmountEdit()->text(), QString::number(1ull << 33));
    Click(dialog.ShrinkButton());
    QTRY_VERIFY(!dialog.isVisible());
    QCOMPARE(dialog.result(), int(QDialog::Accepted));  // closed as after a shrink: the caller refreshes
    QCOMPARE(library.shrinks[0].second, uint64_t{1} << 33);
    QCOMPARE(dialog.Stage(), 5u);
    QCOMPARE(dialog.LastError(), uint32_t{ERROR_BUSY});
    QCOMPARE(answers.texts.size(), size_t{1});
    QVERIFY2(answers.texts[0].startsWith(QString::fromUtf8("볼륨을 축소할 수 없습니다. (에러코드:5)")),
             qPrintable(answers.texts[0]));
    // The system's text follows the message in the same box, so it is looked for inside the text
    // and not compared as a whole.
    QVERIFY2(answers.texts[0].contains(QString::fromStdString(SystemErrorText(ERROR_BUSY))), qPrintable(answers.texts[0]));
  }

  // The command on a disk of the private root: its gate, and the refresh after a shrink.
  void CommandChecksTheSelectionAndRefreshesAfterwards() {
    Application app;
    uint32_t disk = 0;
    VirtualDiskSpec spec;
    spec.sizeBytes = 64 * kMiB;
    QCOMPARE(VirtualDisks(MachineRoot::Current()).Create(spec, -1, &disk), ERROR_SUCCESS);
    {
      // The inner block closes the drive before the disk is selected and the command works on it.
      std::unique_ptr<PhysicalDrive> drive;
      QCOMPARE(PhysicalDrive::Open(disk, kDriveReadWrite, &drive), ERROR_SUCCESS);
      CreateDiskRequest request;
      request.mbrSignature = 0x5172;
      QCOMPARE(CreateDisk(*drive, request), ERROR_SUCCESS);
    }
    VolumeSelection whole{};
    QVERIFY(SelectDiskItem(disk, SelectWhat::kWholeDisk, 0, &whole));
    VolumeSelection region{};
    QVERIFY(SelectDiskItem(disk, SelectWhat::kFirstFreeRegion, 0, &region));
    // The free region gets a letter and the NTFS mark so that it passes the gate, while its
    // position and length still match the disk. No real file system is needed, as the library is
    // the test's own.
    region.record.driveLetter = 'E';
    region.record.ntfs = 1;

    // The gate: an NTFS volume with a letter and the library's query.
    QVERIFY(ShrinkOffered(NtfsE(), Table()));
    // Each refusal below breaks one condition: no query function, no NTFS, no letter. The whole
    // disk is refused as well.
    QVERIFY(!ShrinkOffered(NtfsE(), ShrinkOps{}));
    VolumeSelection fat = NtfsE();
    fat.record.ntfs = 0;
    QVERIFY(!ShrinkOffered(fat, Table()));
    VolumeSelection unlettered = NtfsE();
    unlettered.record.driveLetter = 0;
    QVERIFY(!ShrinkOffered(unlettered, Table()));
    QVERIFY(!ShrinkOffered(whole, Table()));

    RecordingSink sink;
    StartShrink(nullptr, whole, Table(), sink);
    VolumeSelection stale = region;
    // One sector more than the disk reports. The selection still looks like a lettered NTFS
    // volume, but it no longer matches the disk, so the command must stop before any query.
    stale.record.partitionLength += 512;
    StartShrink(nullptr, stale, Table(), sink);
    QVERIFY(library.queries.empty());
    QVERIFY(sink.commands.empty());

    library.maximum = 30;
    MessageAnswerer answers;
    // StartShrink does not return until its dialog closes, so the typing and clicking are done by
    // this timer from inside the dialog's event loop.
    QTimer driver;
    int step = 0;
    QObject::connect(&driver, &QTimer::timeout, [&] {
      auto* dialog = qobject_cast<ShrinkDialog*>(QApplication::activeModalWidget());
      // The order of the conditions matters: step is raised only once the button is enabled. The
      // first such tick sees 0 and goes on, and later ticks see 1 or more and return, so the
      // amount is typed once.
      if (!dialog || !dialog->ShrinkButton()->isEnabled() || step++) return;
      TypeInto(dialog->AmountEdit(), "12");
      Click(dialog->ShrinkButton());
    });
    driver.start(20);
    StartShrink(nullptr, region, Table(), sink);
    driver.stop();
    QCOMPARE(library.shrinks.size(), size_t{1});
    QCOMPARE(library.shrinks[0], std::make_pair('E', uint64_t{12}));
    // One refresh in all: the two refused calls above used the same sink and added nothing.
    QCOMPARE(sink.commands, std::vector<uint32_t>{kFrameRefresh});
    // The busy flag is raised once and lowered once; a missing false would leave the frame marked
    // busy.
    QCOMPARE(sink.busy, (std::vector<bool>{true, false}));
    QVERIFY(answers.texts.empty());
  }

 private:
  // Lives as long as the test object, so the root stays valid for all tests and is deleted at the
  // end.
  QTemporaryDir root_;
};

QTEST_MAIN(ShrinkDialogTest)
#include "shrink_dialog_test.moc"
