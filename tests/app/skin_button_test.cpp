// SkinButton behaviour and drawing, driven by real mouse and key events and checked on the
// rendered pixels.
#include <QSignalSpy>
#include <QtTest>
#include <memory>

#include "app/control_id.h"
#include "app/gdi_compat.h"
#include "app/resources.h"
#include "app/skin_button.h"
#include "app/text_drawing.h"
#include "gallery_scenes.h"
#include "gui_test_support.h"

using namespace kelvara;
using namespace kelvara::testing;

namespace {

// A plain white parent for one or more buttons.
class Host : public QWidget {
 public:
  // The attribute lets the host count as shown without appearing on screen. Tests pass another
  // background where they must tell pixels the button left alone from pixels it painted white.
  explicit Host(QSize size = QSize(200, 120), QColor background = Qt::white) : background_(background) {
    setAttribute(Qt::WA_DontShowOnScreen);
    resize(size);
  }

 protected:
  // Fills the whole area first, so wherever a button draws nothing this colour shows in the
  // rendering.
  void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), background_); }

 private:
  QColor background_;
};

QImage Solid(QSize size, QColor color) {
  QImage image(size, QImage::Format_RGB32);
  image.fill(color);
  return image;
}

// The event goes straight to the widget and is handled before the call returns. Positions outside
// the widget reach it too, as they would while it holds the mouse. A move has no button of its
// own, and buttons is the state after the event: left for a press, none for a release.
void Mouse(QWidget* w, QEvent::Type type, QPoint pos, Qt::MouseButtons buttons) {
  const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
  QMouseEvent e(type, QPointF(pos), w->mapToGlobal(QPointF(pos)), button, buttons, Qt::NoModifier);
  QCoreApplication::sendEvent(w, &e);
}
void Press(QWidget* w, QPoint pos) { Mouse(w, QEvent::MouseButtonPress, pos, Qt::LeftButton); }
// Differs from Hover by the held button: this one is a drag during a press, the other a free move
// that may start the hover look.
void MoveHeld(QWidget* w, QPoint pos) { Mouse(w, QEvent::MouseMove, pos, Qt::LeftButton); }
void Hover(QWidget* w, QPoint pos) { Mouse(w, QEvent::MouseMove, pos, Qt::NoButton); }
void Release(QWidget* w, QPoint pos) { Mouse(w, QEvent::MouseButtonRelease, pos, Qt::NoButton); }
// Sends both the press and the release, as a key button acts on the complete stroke.
void Space(QWidget* w) {
  QKeyEvent down(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, " ");
  QCoreApplication::sendEvent(w, &down);
  QKeyEvent up(QEvent::KeyRelease, Qt::Key_Space, Qt::NoModifier, " ");
  QCoreApplication::sendEvent(w, &up);
}

QPoint Centre(QWidget* w) { return QPoint(w->width() / 2, w->height() / 2); }

// The button's area of its host's rendering.
QImage Shot(Host& host, SkinButton* b) { return gallery::RenderWidget(&host).copy(b->geometry()); }

// A 48 x 48 icon that is solid red, so its placement can be measured exactly.
QPixmap RedIcon() {
  QPixmap pixmap(48, 48);
  pixmap.fill(Qt::red);
  return pixmap;
}

}  // namespace

// Each test builds its own Host and buttons, so nothing is shared between tests. The buttons are
// created with new and belong to their Host, which deletes them when the test returns; none may be
// used after that.
class SkinButtonTest : public QObject {
  Q_OBJECT
 private slots:
  void kindFromStyle_data();
  void kindFromStyle();
  void pushButtonIsNeverChecked();
  void checkBoxTogglesOnReleaseOverIt();
  void checkBoxReleasedElsewhereStaysAndLooksUnpressed();
  void pushedStateFollowsTheCursorWhileHeld();
  void radioGroupExcludesIncludingSpaceKey();
  void iconPosition_data();
  void iconPosition();
  void twoLineCaptionIsLowerAndOneLineWhenDisabled();
  void maskOutline();
  void maskComposition();
  void fitModes();
  void hoverShowsHoverBitmapAndHighlightColour();
  void pressedShiftsTextByOnePixel();
  void frameEdges();
  void focusInsetDrawsFocusRectangle();
  void disabledIconReplacesBackground();
  void focusLossEndsPressing();
  void tooltipCursorAndSkinIds();
};

void SkinButtonTest::kindFromStyle_data() {
  QTest::addColumn<uint>("style");
  QTest::addColumn<int>("kind");
  QTest::newRow("push") << uint(BS_PUSHBUTTON) << int(SkinButtonKind::Push);
  QTest::newRow("default push") << uint(BS_DEFPUSHBUTTON) << int(SkinButtonKind::Push);
  QTest::newRow("check box (not automatic)") << uint(BS_CHECKBOX) << int(SkinButtonKind::Push);
  QTest::newRow("automatic check box") << uint(BS_AUTOCHECKBOX) << int(SkinButtonKind::CheckBox);
  QTest::newRow("radio (not automatic)") << uint(BS_RADIOBUTTON) << int(SkinButtonKind::Push);
  QTest::newRow("automatic radio") << uint(BS_AUTORADIOBUTTON) << int(SkinButtonKind::Radio);
  // The type is in the low bits: 0x50010003 ends in 3, the automatic check box, and the next row's
  // 0x00020009 ends in 9, the automatic radio. The higher bits must be masked off before the type
  // is compared.
  QTest::newRow("automatic check box with other style bits") << uint(0x50010003) << int(SkinButtonKind::CheckBox);
  QTest::newRow("automatic radio with group bit") << uint(0x00020009) << int(SkinButtonKind::Radio);
}

void SkinButtonTest::kindFromStyle() {
  QFETCH(uint, style);
  QFETCH(int, kind);
  // The kind is checked twice, from the static function and from a button constructed with the
  // same style, so that the constructor is held to the same mapping.
  QCOMPARE(int(SkinButton::KindFromStyle(style)), kind);
  SkinButton b(nullptr, style);
  QCOMPARE(int(b.Kind()), kind);
}

void SkinButtonTest::pushButtonIsNeverChecked() {
  Host host;
  auto* b = new SkinButton(&host);
  b->setGeometry(10, 10, 110, 34);
  // For a push button the request is dropped: GetCheck() stays false here and also after the
  // clicks below.
  b->SetCheck(true);
  QVERIFY(!b->GetCheck());
  QSignalSpy clicked(b, &QAbstractButton::clicked);
  Press(b, Centre(b));
  Release(b, Centre(b));
  Space(b);
  QVERIFY(!b->GetCheck());
  QCOMPARE(clicked.count(), 2);  // the mouse click and the space key
}

void SkinButtonTest::checkBoxTogglesOnReleaseOverIt() {
  Host host;
  auto* b = new SkinButton(&host, BS_AUTOCHECKBOX);
  b->setGeometry(10, 10, 110, 34);
  QSignalSpy clicked(b, &QAbstractButton::clicked);
  Press(b, Centre(b));
  QVERIFY(!b->GetCheck());  // pressing alone changes nothing
  Release(b, Centre(b));
  QVERIFY(b->GetCheck());
  QCOMPARE(clicked.count(), 1);
  Press(b, Centre(b));
  Release(b, Centre(b));
  QVERIFY(!b->GetCheck());
  Space(b);
  QVERIFY(b->GetCheck());
}

void SkinButtonTest::checkBoxReleasedElsewhereStaysAndLooksUnpressed() {
  Host host;
  auto* b = new SkinButton(&host, BS_AUTOCHECKBOX);
  b->setGeometry(10, 10, 110, 34);
  b->setText("읽기전용으로 로그인");
  // The look before the press, used twice: the pressed drawing must differ from it, and the
  // drawing after the release must equal it pixel for pixel.
  const QImage normal = Shot(host, b);
  QSignalSpy clicked(b, &QAbstractButton::clicked);
  Press(b, Centre(b));
  QVERIFY(b->isDown());
  QVERIFY(DifferingPixels(Shot(host, b), normal) > 0);  // drawn pressed
  // For the 110 x 34 button this is (150, 64), well outside on both axes.
  const QPoint outside(b->width() + 40, b->height() + 30);
  MoveHeld(b, outside);
  QVERIFY(!b->isDown());
  // The release arrives while the cursor is outside, so the press is dropped: no toggle and no
  // clicked signal.
  Release(b, outside);
  QVERIFY(!b->GetCheck());
  QCOMPARE(clicked.count(), 0);
  QVERIFY(!b->IsPressing());
  QCOMPARE(DifferingPixels(Shot(host, b), normal), 0);
}

void SkinButtonTest::pushedStateFollowsTheCursorWhileHeld() {
  Host host;
  auto* b = new SkinButton(&host);
  b->setGeometry(10, 10, 110, 34);
  // The images are passed as normal, pressed and hover, with the mask in sixth place; then follow
  // the fit mode, the frame and the focus inset. Grey and dark blue let a single pixel tell which
  // state was drawn.
  b->SetSkinImages(Solid({110, 34}, Qt::gray), Solid({110, 34}, Qt::darkBlue), QImage(), QImage(), QImage(), QImage(),
                   1, false, 0);
  Press(b, Centre(b));
  QVERIFY(b->IsPressing());
  QVERIFY(SameColor(Shot(host, b).pixel(3, 3), Qt::darkBlue));
  // Leaving the button lifts it but does not end the press, which is why moving back in pushes it
  // down again without a new press.
  MoveHeld(b, QPoint(-20, 5));
  QVERIFY(!b->isDown());
  QVERIFY(SameColor(Shot(host, b).pixel(3, 3), Qt::gray));
  MoveHeld(b, Centre(b));
  QVERIFY(b->isDown());
  QVERIFY(SameColor(Shot(host, b).pixel(3, 3), Qt::darkBlue));
  Release(b, Centre(b));
  QVERIFY(!b->isDown());
}

// A group runs from the button marked with SetGroupStart to the one before the next mark, in the
// order the buttons were added. All five have the same parent, so the marks alone separate the
// first three from the last two.
void SkinButtonTest::radioGroupExcludesIncludingSpaceKey() {
  Host host(QSize(400, 200));
  std::vector<SkinButton*> first, second;
  for (int i = 0; i < 3; ++i) {
    auto* r = new SkinButton(&host, BS_AUTORADIOBUTTON);
    r->setGeometry(10, 10 + 40 * i, 150, 30);
    if (i == 0) SetGroupStart(r);
    first.push_back(r);
  }
  for (int i = 0; i < 2; ++i) {
    auto* r = new SkinButton(&host, BS_AUTORADIOBUTTON);
    r->setGeometry(200, 10 + 40 * i, 150, 30);
    if (i == 0) SetGroupStart(r);
    second.push_back(r);
  }
  // Checks one button in each group. The one in the second group has to stay checked through
  // everything done to the first group.
  first[0]->SetCheck(true);
  second[1]->SetCheck(true);
  QVERIFY(first[0]->GetCheck());

  Press(first[1], Centre(first[1]));
  Release(first[1], Centre(first[1]));
  QVERIFY(first[1]->GetCheck());
  QVERIFY(!first[0]->GetCheck());
  QVERIFY(!first[2]->GetCheck());
  QVERIFY(second[1]->GetCheck());  // another group is not touched

  // The space key must clear the others in the group just as a click does.
  Space(first[2]);
  QVERIFY(first[2]->GetCheck());
  QVERIFY(!first[1]->GetCheck());
  QVERIFY(!first[0]->GetCheck());
  QVERIFY(second[1]->GetCheck());

  // Clicking a checked radio keeps it checked.
  Press(first[2], Centre(first[2]));
  Release(first[2], Centre(first[2]));
  QVERIFY(first[2]->GetCheck());
  // Set-check off clears only this one.
  first[2]->SetCheck(false);
  QVERIFY(!first[2]->GetCheck());
}

void SkinButtonTest::iconPosition_data() {
  QTest::addColumn<QString>("caption");
  QTest::addColumn<bool>("held");
  QTest::addColumn<QPoint>("origin");
  // Without a caption the 48 pixel icon starts 2 pixels left of the button. With a caption it
  // starts at 4, which is (56 - 48) / 2. Holding the button down moves either position by one
  // pixel right and down.
  QTest::newRow("no caption") << QString() << false << QPoint(-2, 2);
  QTest::newRow("no caption, held down") << QString() << true << QPoint(-1, 3);
  QTest::newRow("caption") << QString("로그인") << false << QPoint(4, 2);
  QTest::newRow("caption, held down") << QString("로그인") << true << QPoint(5, 3);
}

void SkinButtonTest::iconPosition() {
  QFETCH(QString, caption);
  QFETCH(bool, held);
  QFETCH(QPoint, origin);
  Host host;
  auto* b = new SkinButton(&host);
  b->setGeometry(20, 10, 56, 56);
  b->setText(caption);
  b->SetIconPixmap(RedIcon());
  if (held) Press(b, Centre(b));
  const QImage shot = Shot(host, b);
  const QRect red = ColorBounds(shot, Qt::red);
  // The icon is cut at the button's left edge; its right and bottom edges give its origin.
  QCOMPARE(red.right(), origin.x() + 47);
  QCOMPARE(red.top(), origin.y());
  QCOMPARE(red.left(), std::max(0, origin.x()));
  // The reported position is the uncut one, so it may be negative, and it includes the shift while
  // the button is held.
  QCOMPARE(b->IconPosition(), origin);
}

void SkinButtonTest::twoLineCaptionIsLowerAndOneLineWhenDisabled() {
  // Where the ink of "가가" starts below the top of its line, measured with the label drawer.
  const QImage reference = Paint(QSize(100, 40), [](QPainter& p) {
    DrawLabel(p, QRect(0, 0, 100, 40), "가가", 9, Qt::black, 400, kAlignLeft);
  });
  // The blank rows above the glyphs depend on the font installed. Measuring them with the label
  // drawer keeps the expected row below free of fixed font sizes.
  const int glyphTop = InkBounds(reference).top();
  const int lineHeight = QFontMetrics(MakeKoreanFont(9, 400)).height();

  Host host(QSize(200, 120), kSysButtonFace);
  auto* b = new SkinButton(&host);
  // High enough for both lines, so neither band is cut off.
  b->setGeometry(10, 10, 110, 70);
  b->setText("가가\n나나");
  const auto bands = InkBands(Shot(host, b), kSysButtonFace);
  QCOMPARE(static_cast<int>(bands.size()), 2);
  // The first line starts 4 pixels below the button's top, and its ink begins after the blank rows
  // measured above.
  QCOMPARE(bands[0].first, 4 + glyphTop);
  // The distance between the bands must be about one line height; one pixel less is allowed
  // because the two lines have different glyphs, whose ink may start at different heights.
  QVERIFY(bands[1].first - bands[0].first >= lineHeight - 1);

  // When disabled, the same caption with its line break is drawn as one line, so a single band is
  // left.
  b->setEnabled(false);
  const QImage disabled = Shot(host, b);
  const auto disabledBands = InkBands(disabled, kSysButtonFace);
  QCOMPARE(static_cast<int>(disabledBands.size()), 1);
  // Embossed: the grey text with the white highlight one pixel down-right.
  QVERIFY(CountColor(disabled, kSysGrayText, 30) > 0);
  QVERIFY(CountColor(disabled, kSys3dHighlight, 8) > 0);
}

void SkinButtonTest::maskOutline() {
  QImage white = Solid({20, 10}, Qt::white);
  QVERIFY(SkinButton::RegionFromMask(white).isEmpty());

  // Runs of non-white pixels: row 0 has two runs, row 1 none, row 2 one pixel (near white counts).
  QImage mask = Solid({6, 3}, Qt::white);
  mask.setPixel(0, 0, qRgb(0, 0, 0));
  mask.setPixel(2, 0, qRgb(10, 10, 10));
  mask.setPixel(3, 0, qRgb(0, 0, 0));
  // One step away from white in the blue channel. It must count, so just pure white is left out of
  // the region.
  mask.setPixel(5, 2, qRgb(255, 255, 254));
  QRegion expected;
  expected += QRect(0, 0, 1, 1);
  expected += QRect(2, 0, 2, 1);
  expected += QRect(5, 2, 1, 1);
  QCOMPARE(SkinButton::RegionFromMask(mask), expected);

  // An all-white mask leaves a button that is neither drawn nor hit.
  Host host(QSize(200, 120), QColor(0, 128, 0));
  auto* b = new SkinButton(&host);
  b->setGeometry(10, 10, 60, 30);
  b->setText("x");
  // The 20 x 10 mask is smaller than the 60 x 30 button and is used with fit mode 1; being all
  // white it must remove the whole button.
  b->SetSkinImages(Solid({60, 30}, Qt::blue), QImage(), QImage(), QImage(), QImage(), white, 1, false, 0);
  // Having an outline that is empty is not the same as having none: without a mask the whole
  // rectangle would be drawn and hit.
  QVERIFY(b->HasOutline());
  QVERIFY(b->OutlineRegion().isEmpty());
  // All 1800 pixels of the button's area must show the host's colour.
  QCOMPARE(CountColor(Shot(host, b), QColor(0, 128, 0)), 60 * 30);
  QSignalSpy clicked(b, &QAbstractButton::clicked);
  Press(b, Centre(b));
  Release(b, Centre(b));
  // The press lands in the middle of the button, but outside its region, so it is not taken.
  QCOMPARE(clicked.count(), 0);

  // Fit mode 0 takes the mask's size.
  QImage disc = Solid({40, 40}, Qt::white);
  QPainter p(&disc);
  p.setBrush(Qt::black);
  p.setPen(Qt::NoPen);
  p.drawEllipse(QRect(0, 0, 40, 40));
  // The painter has to let go of the image before it is handed on as the mask.
  p.end();
  // The button was 60 x 30, so the size checked below can come only from the 40 x 40 images of
  // this call.
  b->SetSkinImages(Solid({40, 40}, Qt::blue), QImage(), QImage(), QImage(), QImage(), disc, 0, false, 0);
  QCOMPARE(b->size(), QSize(40, 40));
  QVERIFY(b->OutlineRegion().contains(QPoint(20, 20)));
  // The corner pixel is about 27 pixels from the centre at (20, 20), outside the disc's radius of
  // 20. A click there must leave the count at 1.
  QVERIFY(!b->OutlineRegion().contains(QPoint(1, 1)));
  Press(b, QPoint(20, 20));
  Release(b, QPoint(20, 20));
  QCOMPARE(clicked.count(), 1);
  Press(b, QPoint(1, 1));
  Release(b, QPoint(1, 1));
  QCOMPARE(clicked.count(), 1);
}

void SkinButtonTest::maskComposition() {
  // Left half black (the state bitmap shows), right half white (the background stays).
  QImage mask = Solid({40, 20}, Qt::white);
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 20; ++x) mask.setPixel(x, y, qRgb(0, 0, 0));
  Host host(QSize(100, 60), QColor(200, 30, 30));
  auto* b = new SkinButton(&host);
  b->setGeometry(10, 10, 40, 20);
  b->SetSkinImages(Solid({40, 20}, QColor(20, 40, 220)), QImage(), QImage(), QImage(), QImage(), QImage(), 1, false, 0);
  // The second call replaces the whole set of images, mask included, so the outline of a button
  // that had none is built here.
  b->SetSkinImages(Solid({40, 20}, QColor(20, 40, 220)), QImage(), QImage(), QImage(), QImage(), mask, 1, false, 0);
  // The outline keeps the right half out of the window, so compose over the whole button by
  // checking the black half and the host around it.
  const QImage shot = Shot(host, b);
  // Column 5 lies in the black half, where the state bitmap shows; column 30 lies in the white
  // half, where the host's red stays.
  QVERIFY(SameColor(shot.pixel(5, 10), QColor(20, 40, 220)));
  QVERIFY(SameColor(shot.pixel(30, 10), QColor(200, 30, 30)));
  // A grey mask pixel mixes bitwise: ((background ^ state) & mask) ^ state.
  QImage grey = Solid({40, 20}, QColor(0x0F, 0x0F, 0x0F));
  // No pixel of this mask is pure white, so the whole button is inside the outline and the mixing
  // can be read anywhere.
  b->SetSkinImages(Solid({40, 20}, QColor(0x30, 0x30, 0x30)), QImage(), QImage(), QImage(), QImage(), grey, 1, false, 0);
  const QRgb mixed = Shot(host, b).pixel(20, 10);
  // For red, 200 is 0xC8: 0xC8 ^ 0x30 = 0xF8, & 0x0F = 0x08, ^ 0x30 = 0x38, or 56. For green, 30
  // is 0x1E and the same steps give 0x3E, or 62. The low four bits come from the background and
  // the high four from the state bitmap.
  const int expectRed = ((200 ^ 0x30) & 0x0F) ^ 0x30, expectGreen = ((30 ^ 0x30) & 0x0F) ^ 0x30;
  QCOMPARE(qRed(mixed), expectRed);
  QCOMPARE(qGreen(mixed), expectGreen);
}

void SkinButtonTest::fitModes() {
  QImage bitmap = Solid({10, 10}, Qt::blue);
  // The one green pixel marks the bitmap's top-left corner, which shows where each fit mode puts
  // it and how large it becomes.
  bitmap.setPixel(0, 0, qRgb(0, 255, 0));
  Host host(QSize(100, 60), Qt::white);
  auto* b = new SkinButton(&host);
  b->setGeometry(10, 10, 30, 20);
  b->SetSkinImages(bitmap, QImage(), QImage(), QImage(), QImage(), QImage(), 0, false, 0);
  QImage shot = Shot(host, b);
  QVERIFY(SameColor(shot.pixel(5, 5), Qt::blue));
  QVERIFY(SameColor(shot.pixel(20, 15), Qt::white));  // own size: the rest is not painted
  b->SetSkinImages(bitmap, QImage(), QImage(), QImage(), QImage(), QImage(), 1, false, 0);
  shot = Shot(host, b);
  // Stretching 10 x 10 to 30 x 20 makes the green pixel 3 x 2, so it covers (1, 1). The tolerance
  // of 10 allows for blending while scaling.
  QVERIFY(SameColor(shot.pixel(25, 15), Qt::blue, 10));  // stretched over the whole button
  QVERIFY(SameColor(shot.pixel(1, 1), QColor(0, 255, 0), 10));
  b->SetSkinImages(bitmap, QImage(), QImage(), QImage(), QImage(), QImage(), 2, false, 0);
  shot = Shot(host, b);
  // Each tile begins with the green pixel, so it returns every 10 pixels, at (10, 0) and (20, 10),
  // and blue follows right after it at (11, 0).
  QVERIFY(SameColor(shot.pixel(10, 0), QColor(0, 255, 0)));  // tiled from the top-left
  QVERIFY(SameColor(shot.pixel(20, 10), QColor(0, 255, 0)));
  QVERIFY(SameColor(shot.pixel(11, 0), Qt::blue));
  // Fit modes go from 0 to 2, so 7 becomes 2. The negative inset is passed along in the same call.
  b->SetSkinImages(bitmap, QImage(), QImage(), QImage(), QImage(), QImage(), 7, false, -3);  // clamped
  QCOMPARE(b->FitMode(), 2);
}

void SkinButtonTest::hoverShowsHoverBitmapAndHighlightColour() {
  Host host;
  auto* b = new SkinButton(&host);
  b->setGeometry(10, 10, 110, 34);
  b->setText("확인확인");
  b->SetTextColor(QColor(0, 0, 0));
  b->SetHighlightColor(QColor(0, 0, 255));
  // Normal and pressed share one colour and hover has another, so the pixel at (2, 2) tells
  // whether the hover bitmap was drawn.
  b->SetSkinImages(Solid({110, 34}, QColor(220, 220, 220)), Solid({110, 34}, QColor(220, 220, 220)),
                   Solid({110, 34}, QColor(255, 200, 150)), QImage(), QImage(), QImage(), 1, false, 0);
  // Text pixels: dark and neutral for the text colour, blue for the highlight colour.
  auto dark = [](const QImage& img) { return CountColor(img, Qt::black, 110); };
  QImage shot = Shot(host, b);
  QVERIFY(SameColor(shot.pixel(2, 2), QColor(220, 220, 220)));
  QVERIFY(dark(shot) > 0);
  QCOMPARE(CountColor(shot, Qt::blue, 90), 0);
  Hover(b, Centre(b));
  QVERIFY(b->IsHovering());
  shot = Shot(host, b);
  QVERIFY(SameColor(shot.pixel(2, 2), QColor(255, 200, 150)));
  QVERIFY(CountColor(shot, Qt::blue, 90) > 0);
  QCOMPARE(dark(shot), 0);
  // A leave event is sent by hand because the moves are sent by hand too: no real cursor leaves
  // the button.
  QEvent leave(QEvent::Leave);
  QCoreApplication::sendEvent(b, &leave);
  QVERIFY(!b->IsHovering());
  QVERIFY(SameColor(Shot(host, b).pixel(2, 2), QColor(220, 220, 220)));
  // Pressing ends the hover look: the pressed bitmap and the highlight colour show.
  Hover(b, Centre(b));
  Press(b, Centre(b));
  QVERIFY(!b->IsHovering());
  shot = Shot(host, b);
  QVERIFY(SameColor(shot.pixel(2, 2), QColor(220, 220, 220)));
  // Pressed text keeps the highlight colour although the hover state has ended, so the colour
  // cannot depend on IsHovering() alone.
  QVERIFY(CountColor(shot, Qt::blue, 90) > 0);
  // Releasing outside ends the press without a click.
  Release(b, QPoint(-50, -50));
  // A checked check box is drawn in the highlight colour too.
  auto* check = new SkinButton(&host, BS_AUTOCHECKBOX);
  check->setGeometry(10, 60, 110, 34);
  check->setText("확인확인");
  check->SetHighlightColor(QColor(0, 0, 255));
  // A child added to a parent that is already shown stays hidden until show() is called, and a
  // hidden button would be missing from the rendering.
  check->show();
  QCOMPARE(CountColor(Shot(host, check), Qt::blue, 90), 0);
  check->SetCheck(true);
  QVERIFY(CountColor(Shot(host, check), Qt::blue, 90) > 0);
}

void SkinButtonTest::pressedShiftsTextByOnePixel() {
  Host host(QSize(200, 120), Qt::white);
  auto* b = new SkinButton(&host);
  b->setGeometry(10, 10, 110, 34);
  b->setText("확인");
  const QImage skin = Solid({110, 34}, Qt::white);
  // Both states use the same white skin on a white host, so the ink found is the text alone and
  // its bounds can be compared between states.
  b->SetSkinImages(skin, skin, QImage(), QImage(), QImage(), QImage(), 1, false, 0);
  const QRect up = InkBounds(Shot(host, b));
  Press(b, Centre(b));
  const QRect down = InkBounds(Shot(host, b));
  QCOMPARE(down.topLeft(), up.topLeft() + QPoint(1, 1));
  QCOMPARE(down.size(), up.size());
}

void SkinButtonTest::frameEdges() {
  Host host;
  auto* b = new SkinButton(&host);
  b->setGeometry(10, 10, 60, 30);
  b->SetSkinImages(Solid({60, 30}, Qt::white), Solid({60, 30}, Qt::white), QImage(), QImage(), QImage(), QImage(), 1,
                   true, 0);
  QImage shot = Shot(host, b);
  // Two rings are checked at the corners. Raised, the outer ring goes from light at the top left
  // to dark shadow at the bottom right, with the highlight inside it. Pressed, the outer ring is
  // shadow and highlight, with the dark shadow inside.
  QVERIFY(SameColor(shot.pixel(0, 0), kSys3dLight));  // raised
  QVERIFY(SameColor(shot.pixel(59, 29), kSys3dDarkShadow));
  QVERIFY(SameColor(shot.pixel(1, 1), kSys3dHighlight));
  Press(b, Centre(b));
  shot = Shot(host, b);
  QVERIFY(SameColor(shot.pixel(0, 0), kSys3dShadow));  // sunken
  QVERIFY(SameColor(shot.pixel(59, 29), kSys3dHighlight));
  QVERIFY(SameColor(shot.pixel(1, 1), kSys3dDarkShadow));
}

void SkinButtonTest::focusInsetDrawsFocusRectangle() {
  Host host(QSize(200, 120), Qt::white);
  auto* b = new SkinButton(&host);
  b->setGeometry(10, 10, 80, 40);
  b->SetSkinImages(Solid({80, 40}, Qt::white), QImage(), QImage(), QImage(), QImage(), QImage(), 1, false, 4);
  host.show();
  host.activateWindow();
  // Keyboard focus goes to a widget of the active window, so the host is shown and made active
  // before setFocus().
  QApplication::setActiveWindow(&host);
  b->setFocus();
  if (!b->hasFocus()) QSKIP("the platform gives no keyboard focus");
  const QImage shot = Shot(host, b);
  const QRect ink = InkBounds(shot);
  // An inset of 4 on each side of the 80 x 40 button leaves 72 x 32. With white skin and no
  // caption the focus rectangle is the only ink.
  QCOMPARE(ink, QRect(4, 4, 72, 32));
}

void SkinButtonTest::disabledIconReplacesBackground() {
  Host host(QSize(200, 120), QColor(0, 128, 0));
  auto* b = new SkinButton(&host);
  b->setGeometry(10, 10, 56, 56);
  b->SetSkinImages(Solid({56, 56}, Qt::blue), QImage(), QImage(), QImage(), QImage(), QImage(), 1, false, 0);
  QPixmap icon(48, 48);
  icon.fill(Qt::transparent);
  {
    QPainter p(&icon);
    // The icon is transparent except for this square, so the button's background can be seen
    // through the rest.
    p.fillRect(QRect(10, 10, 20, 20), Qt::red);
  }
  b->SetIconPixmap(icon);
  // The uncaptioned icon ends at column 45, so (50, 50) lies beside it and shows the background
  // alone.
  QVERIFY(SameColor(Shot(host, b).pixel(50, 50), Qt::blue));
  b->setEnabled(false);
  const QImage shot = Shot(host, b);
  QVERIFY(SameColor(shot.pixel(50, 50), QColor(0, 128, 0)));  // no background bitmap
  QCOMPARE(CountColor(shot, Qt::blue), 0);
  // The red square starts at (10, 10) in the icon and the icon at (-2, 2), so its disabled form is
  // expected around (8, 12).
  QVERIFY(InkBounds(shot, QColor(0, 128, 0)).intersects(QRect(-2 + 10, 2 + 10, 20, 20)));
  // Without an icon the disabled bitmap (the normal one here) is drawn.
  b->SetIconPixmap(QPixmap());
  QVERIFY(SameColor(Shot(host, b).pixel(50, 50), Qt::blue));
}

void SkinButtonTest::focusLossEndsPressing() {
  Host host;
  auto* b = new SkinButton(&host, BS_AUTOCHECKBOX);
  b->setGeometry(10, 10, 110, 34);
  Press(b, Centre(b));
  QVERIFY(b->IsPressing());
  QFocusEvent out(QEvent::FocusOut);
  QCoreApplication::sendEvent(b, &out);
  QVERIFY(!b->IsPressing());
  QVERIFY(!b->isDown());
  // The release comes over the button, but the press it belongs to was ended by the loss of focus,
  // so the box must not toggle.
  Release(b, Centre(b));
  QVERIFY(!b->GetCheck());
  // A double click counts as a second press.
  QMouseEvent dbl(QEvent::MouseButtonDblClick, QPointF(Centre(b)), b->mapToGlobal(QPointF(Centre(b))), Qt::LeftButton,
                  Qt::LeftButton, Qt::NoModifier);
  // Qt sends this event in place of the second press of a double click. If the button ignored it,
  // every second click of a fast series would be lost.
  QCoreApplication::sendEvent(b, &dbl);
  QVERIFY(b->IsPressing());
  Release(b, Centre(b));
  QVERIFY(b->GetCheck());
}

void SkinButtonTest::tooltipCursorAndSkinIds() {
  Host host;
  auto* b = new SkinButton(&host);
  b->setGeometry(0, 0, 20, 20);
  b->SetTooltip("닫기");
  QCOMPARE(b->toolTip(), QString("닫기"));
  // A second text replaces the first one and is not added to it.
  b->SetTooltip("새로고침");
  QCOMPARE(b->toolTip(), QString("새로고침"));
  const QCursor* hand = HandCursor();
  QVERIFY(hand != nullptr);
  // A bitmap cursor shows that the picture from the resources is in use and not one of the
  // system's shapes.
  QCOMPARE(b->cursor().shape(), Qt::BitmapCursor);
  QCOMPARE(b->cursor().hotSpot(), QPoint(9, 1));
  // SetSkin by resource ids, fit mode 0 with the dialog action bitmaps: the normal and hover
  // bitmaps differ, the disabled look is the normal one.
  b->setGeometry(0, 0, 110, 34);
  // The first three ids are normal, pressed and hover, and an id of 0 leaves its slot empty. With
  // fit mode 0, no frame and no caption the button shows the bitmap unchanged, so the comparisons
  // can ask for no difference at all.
  b->SetSkin(172, 172, 171, 0, 0, 0, 0, false, 0);
  const QImage normal = Shot(host, b);
  QCOMPARE(DifferingPixels(normal, LoadBitmapResource(172).convertToFormat(QImage::Format_RGB32)), 0);
  Hover(b, Centre(b));
  QCOMPARE(DifferingPixels(Shot(host, b), LoadBitmapResource(171).convertToFormat(QImage::Format_RGB32)), 0);
  QEvent leave(QEvent::Leave);
  // Ends the hover look first, so that the disabled drawing is compared with the button at rest.
  QCoreApplication::sendEvent(b, &leave);
  b->setEnabled(false);
  QCOMPARE(DifferingPixels(Shot(host, b), normal), 0);
  // An unknown bitmap id leaves the slot empty: the button-face fill.
  b->setEnabled(true);
  b->SetSkin(999, 0, 0, 0, 0, 0, 0, false, 0);
  QVERIFY(SameColor(Shot(host, b).pixel(5, 5), kSysButtonFace));
}

QTEST_MAIN(SkinButtonTest)
#include "skin_button_test.moc"
