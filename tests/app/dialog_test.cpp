// The common dialog look and behaviour, the drawing helpers, SkinPicture, DarkEdit, the about
// box and the skinned message box.
#include <QPointer>
#include <QTimer>
#include <QtTest>

#include "app/about_box.h"
#include "app/control_id.h"
#include "app/dark_edit.h"
#include "app/dialog_look.h"
#include "app/gdi_compat.h"
#include "app/message_box.h"
#include "app/skin_button.h"
#include "app/skin_picture.h"
#include "app/text_drawing.h"
#include "gallery_scenes.h"
#include "gui_test_support.h"
#include "platform/message_catalogue.h"
#include "platform/win_error.h"

using namespace kelvara;
using namespace kelvara::testing;

namespace {

// Checks dialogs and drawing helpers in two ways: by rendering them into images and measuring
// colours and ink bounds, and by sending mouse and key events straight to widgets and reading the
// resulting state. Msg fetches catalogue texts, Header paints a dialog header on its own for
// comparison, and Click and Key stand in for the user. PairDialog is the sample dialog that most
// of the behaviour tests drive. Each test builds its own widgets, so the tests do not depend on
// each other's order.
QString Msg(uint32_t id) { return QString::fromStdString(GetMessageText(id)); }

QImage Header(const QString& title, uint32_t id) {
  return Paint(QSize(HeaderWidth(), HeaderHeight()), [&](QPainter& p) { DrawDialogHeader(p, title, id); });
}

// Sends a press and a release at the button's centre. Both are needed, and the release must fall
// inside the button, for a QAbstractButton to emit clicked. sendEvent delivers at once, so the
// effects of the click are visible when this returns.
void Click(QAbstractButton* b) {
  const QPointF c(b->width() / 2.0, b->height() / 2.0);
  QMouseEvent press(QEvent::MouseButtonPress, c, b->mapToGlobal(c), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(b, &press);
  QMouseEvent release(QEvent::MouseButtonRelease, c, b->mapToGlobal(c), Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
  QCoreApplication::sendEvent(b, &release);
}

// Delivers only the press, directly to w, so the result does not depend on which widget has the
// keyboard focus.
void Key(QWidget* w, int key) {
  QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
  QCoreApplication::sendEvent(w, &press);
}

// A dialog as the later dialogs build on the base: a pair of action buttons, 1006 is cancel.
class PairDialog : public SkinDialog {
 public:
  PairDialog() : SkinDialog(nullptr, 300, 313) {
    // Lets show() and isVisible() work as usual without a window appearing on the screen.
    setAttribute(Qt::WA_DontShowOnScreen);
    accept_ = AddActionButton(1026, 313);
    cancel_ = AddActionButton(kCancelButtonId, 10);
    PlaceActionButtonPair(accept_, cancel_, width(), 236);
    // Only the accepting button is connected here. The cancel button gets no connection, because
    // the base class closes the dialog for its id; closingPaths relies on that.
    connect(accept_, &QAbstractButton::clicked, this, [this] { accept(); });
  }
  SkinButton* accept_;
  SkinButton* cancel_;
};

}  // namespace

// QtTest runs each private slot as a test. The exception is closingPaths_data, which by its name
// supplies the rows for closingPaths.
class DialogTest : public QObject {
  Q_OBJECT
 private slots:
  void dialogShapeAndCloseButton();
  void closingPaths_data();
  void closingPaths();
  void enterDoesNothingByDefault();
  void draggingByTheTopBand();
  void actionButtonPair();
  void headerTitle();
  void dialogFrame();
  void frameRectAndLines();
  void separator();
  void darkEdit();
  void skinPicture();
  void aboutBox();
  void messageBoxTextAndButtons();
  void showMessageAnswers();
};

void DialogTest::dialogShapeAndCloseButton() {
  PairDialog d;
  // The 300 given to the constructor is the height; the width of 446 comes from the base class.
  QCOMPARE(d.size(), QSize(446, 300));
  QVERIFY(d.windowFlags() & Qt::FramelessWindowHint);
  SkinButton* close = d.CloseButton();
  QCOMPARE(close->geometry(), QRect(412, 12, 25, 24));
  QCOMPARE(close->toolTip(), QString("닫기"));
  QVERIFY(close->text().isEmpty());
  QCOMPARE(ControlId(close), 2);
  QCOMPARE(d.Control(2), static_cast<QWidget*>(close));
  QCOMPARE(d.Control(1006), static_cast<QWidget*>(d.cancel_));
  d.SetDialogHeight(575);
  QCOMPARE(d.size(), QSize(446, 575));
  // Centred over its owner.
  QWidget owner;
  owner.setAttribute(Qt::WA_DontShowOnScreen);
  owner.setGeometry(50, 40, 900, 700);
  owner.show();
  SkinDialog child(&owner, 300, 313);
  child.CentreWindow();
  // (450, 350) is half of the owner's 900 x 700, and (223, 150) below is half of the child's 446 x
  // 300. The two pixels of tolerance cover rounding and are shared by both axes, since
  // manhattanLength adds the offsets.
  const QPoint ownerCentre = owner.mapToGlobal(QPoint(450, 350));
  QVERIFY((child.pos() + QPoint(223, 150) - ownerCentre).manhattanLength() <= 2);
}

void DialogTest::closingPaths_data() {
  QTest::addColumn<QString>("how");
  QTest::addColumn<int>("result");
  // The enum values are cast because the type streamed into a row must match the int declared for
  // its column.
  QTest::newRow("close button") << "close" << int(QDialog::Rejected);
  QTest::newRow("button 1006") << "1006" << int(QDialog::Rejected);
  QTest::newRow("escape") << "escape" << int(QDialog::Rejected);
  QTest::newRow("confirming button") << "accept" << int(QDialog::Accepted);
}

void DialogTest::closingPaths() {
  // QFETCH finds the value by the variable's name, so the names here must equal the column names
  // in closingPaths_data.
  QFETCH(QString, how);
  QFETCH(int, result);
  PairDialog d;
  d.show();
  QVERIFY(d.isVisible());
  // -1 is neither Rejected nor Accepted, so the value compared at the end must come from the
  // closing path itself.
  d.setResult(-1);
  // A row whose action matches none of these lines would leave the dialog open and fail the
  // visibility check below.
  if (how == "close") Click(d.CloseButton());
  if (how == "1006") Click(d.cancel_);
  if (how == "escape") Key(&d, Qt::Key_Escape);
  if (how == "accept") Click(d.accept_);
  QVERIFY(!d.isVisible());
  QCOMPARE(d.result(), result);
}

void DialogTest::enterDoesNothingByDefault() {
  PairDialog d;
  d.show();
  d.setResult(-1);
  // Qt reports the main key as Key_Return and the keypad's as Key_Enter, so both are tried. The
  // result must still be the -1 set above.
  Key(&d, Qt::Key_Return);
  Key(&d, Qt::Key_Enter);
  QVERIFY(d.isVisible());
  QCOMPARE(d.result(), -1);
  // The about box closes on Enter.
  AboutBox about(nullptr, QString(), QString());
  about.setAttribute(Qt::WA_DontShowOnScreen);
  about.show();
  Key(&about, Qt::Key_Return);
  QVERIFY(!about.isVisible());
  QCOMPARE(about.result(), int(QDialog::Accepted));
}

void DialogTest::draggingByTheTopBand() {
  PairDialog d;
  d.move(100, 100);
  d.show();
  const QPoint start = d.pos();
  // Builds events the way Qt delivers them: a move names no button as its cause, while the held
  // buttons are passed separately in buttons.
  auto send = [&](QEvent::Type type, QPoint local, QPoint global, Qt::MouseButtons buttons) {
    QMouseEvent e(type, QPointF(local), QPointF(global),
                  type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, buttons, Qt::NoModifier);
    QCoreApplication::sendEvent(&d, &e);
  };
  // Grabbed at y 20: the dialog follows the mouse.
  send(QEvent::MouseButtonPress, QPoint(200, 20), start + QPoint(200, 20), Qt::LeftButton);
  // The global position goes from start + (200, 20) to start + (230, 60), so the dialog must move
  // by (30, 40). The local position stays the same, as it does when a window keeps up with the
  // mouse.
  send(QEvent::MouseMove, QPoint(200, 20), start + QPoint(230, 60), Qt::LeftButton);
  send(QEvent::MouseButtonRelease, QPoint(230, 60), start + QPoint(230, 60), Qt::NoButton);
  QCOMPARE(d.pos(), start + QPoint(30, 40));
  // Grabbed at y 50, below the band: nothing moves.
  const QPoint now = d.pos();
  send(QEvent::MouseButtonPress, QPoint(200, 50), now + QPoint(200, 50), Qt::LeftButton);
  // Had the grab been accepted, this would shift the dialog by (60, 70).
  send(QEvent::MouseMove, QPoint(200, 50), now + QPoint(260, 120), Qt::LeftButton);
  send(QEvent::MouseButtonRelease, QPoint(260, 120), now + QPoint(260, 120), Qt::NoButton);
  QCOMPARE(d.pos(), now);
}

void DialogTest::actionButtonPair() {
  PairDialog d;
  // The accepting button covers x 108 to 217 and the cancel button x 228 to 337, which leaves a
  // gap of 10. QRect::right() is the last pixel inside, hence the extra 1 in the margin check
  // below: 446 - 1 - 337 = 108.
  QCOMPARE(d.accept_->geometry(), QRect(446 / 2 - 115, 236, 110, 34));
  QCOMPARE(d.cancel_->geometry(), QRect(446 / 2 + 5, 236, 110, 34));
  QCOMPARE(d.accept_->text(), Msg(313));
  QCOMPARE(d.cancel_->text(), QString("취소"));
  // The pair sits centred: equal margins left and right.
  QCOMPARE(d.accept_->geometry().left(), 446 - 1 - d.cancel_->geometry().right());
}

void DialogTest::headerTitle() {
  QCOMPARE(HeaderWidth(), 446);
  QCOMPARE(HeaderHeight(), 55);
  // An empty title shows the catalogue text of the id.
  const QImage byId = Header(QString(), 203);
  // The explicit title comes with id 0, so equal images show that the text of message 203 was
  // looked up for the empty title.
  QCOMPARE(DifferingPixels(byId, Header("프로그램 정보", 0)), 0);
  // The title starts at (22, 14); the 40 pixels left out on the right keep the close mark out of
  // the colour search.
  const QRect titleArea(22, 14, 446 - 22 - 40, 55 - 14);
  const QRect red = ColorBounds(byId, QColor(255, 0, 0), 70, titleArea);
  QVERIFY(!red.isNull());
  // A few pixels of play, because a glyph's ink need not begin exactly at the edge of its text
  // rectangle.
  QVERIFY(red.left() >= 22 && red.left() <= 25);
  QVERIFY(red.top() >= 14 && red.top() <= 20);
  // The title is 11 points bold: taller than 9-point text of the same words.
  QVERIFY(red.height() >= 10);
  // An unknown id shows a single blank: nothing but the picture.
  const QImage blank = Header(QString(), 999999);
  QCOMPARE(DifferingPixels(blank, Header(" ", 0)), 0);
  // Also shows that the picture has no such red in this area, so the red measured above belongs to
  // the title.
  QCOMPARE(CountColor(blank, QColor(255, 0, 0), 70, titleArea), 0);
  // The header picture itself at (0, 0): the dark band (left) and the close mark (right).
  QVERIFY(qRed(blank.pixel(200, 30)) < 80);
  // The pixel at (400, 24), beside the mark, serves as the background colour, and whatever differs
  // from it by more than the tolerance counts as the mark.
  QVERIFY(InkBounds(blank, QColor(blank.pixel(400, 24)), 30, QRect(405, 5, 40, 40)).intersects(QRect(412, 12, 25, 24)));
}

void DialogTest::dialogFrame() {
  PairDialog d;
  const QImage shot = gallery::RenderWidget(&d);
  // Points on the left, right and bottom edges: in a 446 x 300 dialog the last column is 445 and
  // the last row 299. The check of (1, 100) after the loop shows that the frame is one pixel wide.
  for (QPoint p : {QPoint(0, 100), QPoint(445, 100), QPoint(200, 299), QPoint(0, 299), QPoint(445, 299)})
    QVERIFY2(SameColor(shot.pixel(p), kDialogFrameColor), qPrintable(QString("%1,%2").arg(p.x()).arg(p.y())));
  QVERIFY(SameColor(shot.pixel(1, 100), kDialogBackground));
}

void DialogTest::frameRectAndLines() {
  const QColor c(10, 200, 30);
  // The last argument decides whether the four corner pixels are drawn.
  const QImage square = Paint(QSize(40, 30), [&](QPainter& p) { DrawFrameRect(p, QRect(5, 5, 20, 10), c, true); });
  QCOMPARE(ColorBounds(square, c), QRect(5, 5, 20, 10));
  QVERIFY(SameColor(square.pixel(5, 5), c));
  QVERIFY(SameColor(square.pixel(24, 14), c));
  // Two full rows of 20 and two sides of 8, the corners being counted in the rows: 56 pixels.
  QCOMPARE(CountColor(square, c), 2 * 20 + 2 * 8);
  const QImage round = Paint(QSize(40, 30), [&](QPainter& p) { DrawFrameRect(p, QRect(5, 5, 20, 10), c, false); });
  for (QPoint corner : {QPoint(5, 5), QPoint(24, 5), QPoint(5, 14), QPoint(24, 14)}) QVERIFY(!SameColor(round.pixel(corner), c));
  // The rows lose both end pixels, which gives 52, exactly the four corners fewer than the square
  // frame.
  QCOMPARE(CountColor(round, c), 2 * 18 + 2 * 8);
  const QImage line = Paint(QSize(40, 30), [&](QPainter& p) { DrawLine(p, 2, 3, 12, 3, c); });
  QCOMPARE(ColorBounds(line, c), QRect(2, 3, 10, 1));  // the end point is not drawn
}

void DialogTest::separator() {
  // Position (20, 10) in a width of 446: the line keeps the left margin of 20 on the right too, so
  // it is 406 wide.
  const QImage img = Paint(QSize(446, 30), [](QPainter& p) { DrawSeparator(p, 20, 10, 446); });
  QCOMPARE(ColorBounds(img, QColor(193, 193, 198)), QRect(20, 10, 446 - 40, 1));
  QCOMPARE(ColorBounds(img, QColor(234, 234, 238)), QRect(20, 11, 446 - 40, 2));
  // With tolerance 0 every pixel that is not white counts, so nothing may be drawn outside the
  // three rows checked above.
  QCOMPARE(InkBounds(img, Qt::white, 0), QRect(20, 10, 446 - 40, 3));
}

void DialogTest::darkEdit() {
  QWidget host;
  host.setAttribute(Qt::WA_DontShowOnScreen);
  host.resize(200, 40);
  // The host owns the edit as its parent and deletes it, so there is no delete here.
  auto* edit = new DarkEdit(&host);
  edit->setGeometry(10, 10, 150, 20);
  edit->setText("KELVARA");
  // Cropped to the edit, so the pixel positions below are the edit's own. (1, 1) and (148, 18) lie
  // one pixel inside opposite corners of its 150 x 20 area.
  const QImage shot = gallery::RenderWidget(&host).copy(edit->geometry());
  QVERIFY(SameColor(shot.pixel(1, 1), kDarkEditBackground));
  QVERIFY(SameColor(shot.pixel(148, 18), kDarkEditBackground));
  // The wide tolerance also counts the blended pixels at the edges of the letters.
  QVERIFY(CountColor(shot, kDarkEditText, 90) > 10);  // light text on the dark ground
}

void DialogTest::skinPicture() {
  SkinPicture header(96);
  QVERIFY(header.IsEmpty());
  QVERIFY(header.LoadFromResource("JPG", 170));
  QCOMPARE(header.Width(), 446);
  QCOMPARE(header.Height(), 55);
  QCOMPARE(header.Id(), 170u);
  // At 120 pixels per inch the size scales: MulDiv(446, 120, 96) = 558, MulDiv(55, 120, 96) = 69.
  SkinPicture large(120);
  QVERIFY(large.LoadFromResource("JPG", 170));
  // The exact values are 557.5 and 68.75, so a size that was cut off instead of rounded would give
  // 557 and 68 and fail.
  QCOMPARE(large.Width(), 558);
  QCOMPARE(large.Height(), 69);
  // Drawn stretched into any rectangle.
  const QImage stretched = Paint(QSize(100, 40), [&](QPainter& p) { header.Draw(p, 10, 5, 80, 30); });
  QCOMPARE(InkBounds(stretched, Qt::white, 40), QRect(10, 5, 80, 30));
  // A missing resource leaves the picture empty and drawing does nothing.
  SkinPicture missing(96);
  QVERIFY(!missing.LoadFromResource("JPG", 4242));
  // Number 170 loads under "JPG" above, so this failure shows that the type is part of the lookup.
  QVERIFY(!missing.LoadFromResource("BOGUS", 170));
  QVERIFY(missing.IsEmpty());
  QVERIFY(InkBounds(Paint(QSize(50, 50), [&](QPainter& p) { missing.Draw(p, 0, 0, 50, 50); })).isNull());
  // The application's set holds every picture by type and id.
  QCOMPARE(Skins().Get("JPGPANEUP", 145).Height(), 70);
  // An unknown picture comes back as an empty one, so callers can test it with IsEmpty().
  QVERIFY(Skins().Get("JPG", 4242).IsEmpty());
}

void DialogTest::aboutBox() {
  // The first part is padded to four digits and the other three to two each. The small numbers
  // make the padding visible: 0001, 02, 03, 04.
  QCOMPARE(FormatSdkVersionLine(1, 2, 3, 4), QString("Kelvara SDK Version : 0001020304"));
  QCOMPARE(FormatSdkVersionLine(2020, 5, 3, 2), QString("Kelvara SDK Version : 2020050302"));
  AboutBox box(nullptr, FormatSdkVersionLine(2020, 5, 3, 2), "http://www.example.com");
  QCOMPARE(box.size(), QSize(446, 230));
  QCOMPARE(box.CloseButton()->geometry(), QRect(412, 12, 25, 24));
  const QImage shot = gallery::RenderWidget(&box);
  // The header comparison below starts at (1, 1) and is 400 wide, which leaves out the dialog's
  // frame line and the close button that begins at x 412.
  const int h = 55;
  // Header with the title of message 203.
  QCOMPARE(DifferingPixels(shot.copy(0, 0, 446, h), Header(QString(), 203), QRect(1, 1, 400, h - 1)), 0);
  // Five centred lines in RGB 64, 65, 69.
  const QRect lines[] = {QRect(10, h + 10, 426, 20), QRect(10, h + 40, 426, 14), QRect(10, h + 65, 426, 14),
                         QRect(10, h + 100, 426, 14), QRect(10, h + 125, 426, 14)};
  for (int i = 0; i < 5; ++i) {
    QCOMPARE(AboutBox::LineRect(i, 446), lines[i]);
    // The icon at (50, 70) reaches into the rectangles of the first two lines; their texts are short.
    const QRect search = i < 2 ? lines[i].adjusted(84 - 10, 0, 0, 0) : lines[i];
    const QRect ink = ColorBounds(shot, kLabelColor, 60, search);
    QVERIFY2(!ink.isNull(), qPrintable(QString("line %1").arg(i)));
    // 223 is the middle of the 446 pixels. QRectF keeps the half pixel that the integer centre of
    // a QRect would drop.
    QVERIFY2(std::abs(QRectF(ink).center().x() - 223) <= 3, qPrintable(QString("line %1").arg(i)));
  }
  // The product name is larger than the 9-point lines.
  QVERIFY(ColorBounds(shot, kLabelColor, 60, lines[0]).height() > ColorBounds(shot, kLabelColor, 60, lines[1]).height());
  // The main icon, 32 x 32 at (50, 70).
  const QRect icon = InkBounds(shot, kDialogBackground, 10, QRect(40, 60, 50, 50));
  QVERIFY(QRect(50, 70, 32, 32).contains(icon));
  QVERIFY(icon.width() > 20);
  // Without a readable version the SDK line stays empty.
  AboutBox noVersion(nullptr, QString(), "http://www.example.com");
  // lines[2] is where the SDK version is drawn when there is one.
  QVERIFY(ColorBounds(gallery::RenderWidget(&noVersion), kLabelColor, 60, lines[2]).isNull());
}

void DialogTest::messageBoxTextAndButtons() {
  QCOMPARE(MessageTextWithError("실패", 0), QString("실패"));
  const QString system = QString::fromStdString(SystemErrorText(ERROR_ACCESS_DENIED));
  QVERIFY(!system.isEmpty());
  // The system's text follows after a blank line and an asterisk. Error 0 above adds nothing at
  // all.
  QCOMPARE(MessageTextWithError("실패", ERROR_ACCESS_DENIED), QString("실패\n\n*") + system);
  QCOMPARE(MessageTextWithError("실패", 0xDEADBEEF), QString("실패"));  // no system text for it

  MessageBoxDialog yesNo(nullptr, Msg(381), Msg(94), MB_YESNO | MB_ICONQUESTION);
  QCOMPARE(yesNo.width(), 446);
  QCOMPARE(static_cast<int>(yesNo.Buttons().size()), 2);
  // Buttons() pairs each button with the answer it gives, in the order yes, then no.
  QCOMPARE(yesNo.Buttons()[0].second, IDYES);
  QCOMPARE(yesNo.Buttons()[1].second, IDNO);
  QCOMPARE(yesNo.IconType(), MB_ICONQUESTION);
  // The buttons sit below the whole text (five lines of message 381).
  const int textBottom = MessageBoxDialog::TextRect(446, 0).top() + 5 * QFontMetrics(MakeKoreanFont(9, 400)).height();
  QVERIFY(yesNo.Buttons()[0].first->geometry().top() > textBottom);
  QVERIFY(yesNo.height() >= yesNo.Buttons()[0].first->geometry().bottom() + 10);

  // An empty caption shows message 7 in the header.
  MessageBoxDialog untitled(nullptr, "x", QString(), MB_OK);
  MessageBoxDialog titled(nullptr, "x", Msg(7), MB_OK);
  QCOMPARE(DifferingPixels(gallery::RenderWidget(&untitled), gallery::RenderWidget(&titled)), 0);
  QCOMPARE(static_cast<int>(untitled.Buttons().size()), 1);
  QCOMPARE(untitled.Buttons()[0].first->text(), QString("확인"));
  // The icon by type, left of the text.
  MessageBoxDialog error(nullptr, "x", QString(), MB_OK | MB_ICONERROR);
  const QImage errorShot = gallery::RenderWidget(&error);
  const QImage plainShot = gallery::RenderWidget(&untitled);
  QVERIFY(DifferingPixels(errorShot, plainShot, QRect(20, 60, 50, 50)) > 100);
  // The pixel count above would accept any icon; the red ties it to the error icon.
  QVERIFY(ColorBounds(errorShot, QColor(210, 40, 30), 40, QRect(20, 60, 50, 50)).isValid());
}

void DialogTest::showMessageAnswers() {
  struct Case {
    uint32_t type;
    QString action;
    int answer;
  };
  // The escape row has no cancel button to fall back on and must still answer IDNO, while closing
  // an OK/Cancel box answers IDCANCEL.
  const Case cases[] = {{MB_YESNO | MB_ICONQUESTION, "no", IDNO},
                        {MB_YESNO | MB_ICONQUESTION, "yes", IDYES},
                        {MB_YESNO, "escape", IDNO},
                        {MB_OK | MB_ICONINFORMATION, "enter", IDOK},
                        {MB_OKCANCEL, "close", IDCANCEL}};
  for (const Case& c : cases) {
    QString seenText;
    // ShowMessage blocks until the box is answered, so the action is queued first and runs from
    // the box's own event loop. The captured references stay valid because the call returns within
    // the same loop pass.
    QTimer::singleShot(0, [&] {
      auto* box = qobject_cast<MessageBoxDialog*>(QApplication::activeModalWidget());
      QVERIFY(box);
      // Read before the click or key that closes the box, and compared only after ShowMessage has
      // returned.
      seenText = box->Text();
      if (c.action == "no") Click(box->Buttons()[1].first);
      if (c.action == "yes") Click(box->Buttons()[0].first);
      if (c.action == "escape") Key(box, Qt::Key_Escape);
      if (c.action == "enter") Key(box, Qt::Key_Return);
      if (c.action == "close") Click(box->CloseButton());
    });
    const int answer = ShowMessage(nullptr, "볼륨을 삭제 할 수 없습니다.", Msg(313), c.type, ERROR_ACCESS_DENIED);
    QCOMPARE(answer, c.answer);
    // Only the part up to the asterisk is compared; the system's wording after it is left open.
    QVERIFY(seenText.startsWith("볼륨을 삭제 할 수 없습니다.\n\n*"));
  }
}

// Creates the application object that widgets need and runs the test slots. The .moc include after
// it is required because a Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(DialogTest)
#include "dialog_test.moc"
