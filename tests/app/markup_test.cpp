// Marked-up text and label drawing, checked on rendered pixels against plain Qt text drawing
// and fontconfig.
#include <QFontInfo>
#include <QFontMetrics>
#include <QProcess>
#include <QStandardPaths>
#include <QtTest>

#include "app/gdi_compat.h"
#include "app/text_drawing.h"
#include "gui_test_support.h"

using namespace kelvara;
using namespace kelvara::testing;

namespace {

const QSize kCanvas(420, 80);

QImage Markup(const QString& text, int leftMargin = 10, int x = 10, int y = 10, QColor pen = Qt::black,
              const MarkupRenderer& renderer = MarkupRenderer()) {
  return Paint(kCanvas, [&](QPainter& p) {
    p.setPen(pen);
    renderer.Draw(p, leftMargin, x, y, text);
  });
}

// Plain Qt text with the top of its line at (x, y).
QImage PlainText(const QString& text, const QFont& font, QColor color, int x, int y) {
  return Paint(kCanvas, [&](QPainter& p) {
    p.setFont(font);
    p.setPen(color);
    p.drawText(QPoint(x, y + QFontMetrics(font).ascent()), text);
  });
}

QFont Nanum(int pixels, int weight) {
  QFont font("NanumGothic");
  font.setPixelSize(pixels);
  font.setWeight(static_cast<QFont::Weight>(weight));
  font.setStyleStrategy(QFont::PreferAntialias);
  return font;
}

// Where a is not white take a, else b.
QImage Overlay(const QImage& a, const QImage& b) {
  QImage out = b;
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x)
      if ((a.pixel(x, y) & 0xFFFFFF) != 0xFFFFFF) out.setPixel(x, y, a.pixel(x, y));
  return out;
}

}  // namespace

class MarkupTest : public QObject {
  Q_OBJECT
 private slots:
  void segments_data();
  void segments();
  void fontIsGulimMappedToNanumGothic();
  void fontconfigAliasOracle();
  void textWithoutTagUsesDefaultStyle();
  void twoSegmentsContinueOnOneLine();
  void bareTagDrawsNothing();
  void malformedTagIsDrawnLiterally();
  void newlineReturnsToTextLeftMargin();
  void emptyLineCountsWithSpaceHeight();
  void boxModeCentresInBox();
  void labelAlignments_data();
  void labelAlignments();
  void centredLabelTooTallWrapsFromTopWithEllipsis();
};

// The reader's segments, written out by hand: "start length tagged points weight red green
// blue" each, or "start length literal".
void MarkupTest::segments_data() {
  QTest::addColumn<QString>("text");
  QTest::addColumn<QStringList>("expected");
  QTest::newRow("empty") << "" << QStringList{};
  QTest::newRow("untagged: default style") << "가나 abc" << QStringList{"0 6 tagged 9 400 64 65 69"};
  QTest::newRow("two tags") << "<009,700,255,035,011>보안<011,400,000,000,000>x"
                            << QStringList{"21 2 tagged 9 700 255 35 11", "44 1 tagged 11 400 0 0 0"};
  QTest::newRow("bare tags give nothing") << "ab<011,700,000,000,000><009,400,001,002,003>"
                                          << QStringList{"0 2 tagged 9 400 64 65 69"};
  QTest::newRow("22-unit tag is literal") << "<009,700,255,035,0111>경고" << QStringList{"0 24 literal"};
  QTest::newRow("lone < after a tag") << "<009,400,000,000,255>a < b"
                                      << QStringList{"21 2 tagged 9 400 0 0 255", "23 3 literal"};
  QTest::newRow("< inside a tag splits it") << "<009,<00,000,000,000>x" << QStringList{"0 5 literal", "5 17 literal"};
  // Point size 0 is 9; only leading ASCII digits count; colours stop at 255.
  QTest::newRow("field values") << "<000,abc,999,256,0x1>t" << QStringList{"21 1 tagged 9 0 255 255 0"};
  QTest::newRow("non-ASCII digits") << QString::fromUtf16(u"<٠١٢,７００,000,000,000>t")
                                    << QStringList{"21 1 tagged 9 0 0 0 0"};
  QTest::newRow("short fields") << "<1,2,3,4,5,6,7,8,9,0>x" << QStringList{"21 1 tagged 1 3 5 7 9"};
}

void MarkupTest::segments() {
  QFETCH(QString, text);
  QFETCH(QStringList, expected);
  QStringList got;
  for (const MarkupSegment& s :
       SplitMarkup(std::u16string_view(reinterpret_cast<const char16_t*>(text.utf16()), text.size()))) {
    if (s.tagged)
      got << QString("%1 %2 tagged %3 %4 %5 %6 %7")
                 .arg(s.start).arg(s.length).arg(s.style.points).arg(s.style.weight)
                 .arg(s.style.red).arg(s.style.green).arg(s.style.blue);
    else
      got << QString("%1 %2 literal").arg(s.start).arg(s.length);
  }
  QCOMPARE(got, expected);
}

void MarkupTest::fontIsGulimMappedToNanumGothic() {
  const QFont nine = MakeKoreanFont(9, 400);
  QCOMPARE(nine.family(), QString("굴림"));
  QCOMPARE(nine.pixelSize(), 12);  // -MulDiv(9, 96, 72)
  const QFontInfo info(nine);
  QCOMPARE(info.family(), QString("NanumGothic"));
  QCOMPARE(info.pixelSize(), 12);
  const QFont eleven = MakeKoreanFont(11, 700);
  QCOMPARE(eleven.pixelSize(), 15);  // MulDiv(11, 96, 72) = 14.67, rounded
  QVERIFY(QFontInfo(eleven).bold());
  QCOMPARE(MulDiv(11, 96, 72), 15);
  QCOMPARE(MulDiv(-11, 96, 72), -15);
  QCOMPARE(MulDiv(1, 1, 0), -1);
}

void MarkupTest::fontconfigAliasOracle() {
  const QString fcMatch = QStandardPaths::findExecutable("fc-match");
  if (fcMatch.isEmpty()) QSKIP("fc-match is not installed");
  QProcess process;
  process.start(fcMatch, {"굴림"});
  QVERIFY(process.waitForFinished(20000));
  QVERIFY2(process.readAllStandardOutput().contains("NanumGothic"), "fc-match 굴림 does not give NanumGothic");
}

void MarkupTest::textWithoutTagUsesDefaultStyle() {
  const QString text = "가나다 Kelvara 123";
  const QImage untagged = Markup(text);
  QCOMPARE(DifferingPixels(untagged, Markup(QString(kDefaultMarkupTag) + text)), 0);
  // Independent oracle: plain Qt drawing of the text, Nanum Gothic 12 pixels, RGB 64, 65, 69.
  QCOMPARE(DifferingPixels(untagged, PlainText(text, Nanum(12, 400), QColor(64, 65, 69), 10, 10)), 0);
  // Every ink pixel is a blend of white and RGB 64, 65, 69, and the darkest comes close to it.
  QRgb darkest = qRgb(255, 255, 255);
  for (int y = 0; y < untagged.height(); ++y) {
    for (int x = 0; x < untagged.width(); ++x) {
      const QRgb px = untagged.pixel(x, y);
      if (qRed(px) < qRed(darkest)) darkest = px;
      const double t = (255 - qRed(px)) / double(255 - 64);
      QVERIFY(std::abs(qGreen(px) - (255 - t * (255 - 65))) <= 3);
      QVERIFY(std::abs(qBlue(px) - (255 - t * (255 - 69))) <= 3);
    }
  }
  QVERIFY2(SameColor(darkest, QColor(64, 65, 69), 40), qPrintable(QColor(darkest).name()));
  QVERIFY(DifferingPixels(untagged, Markup("<009,400,000,000,000>" + text)) > 0);
}

void MarkupTest::twoSegmentsContinueOnOneLine() {
  const QImage both = Markup("<009,700,255,035,011>보안영역<009,400,000,000,000>에서 로그아웃");
  const int boldAdvance = QFontMetrics(Nanum(12, 700)).horizontalAdvance("보안영역");
  const QImage first = PlainText("보안영역", Nanum(12, 700), QColor(255, 35, 11), 10, 10);
  const QImage second = PlainText("에서 로그아웃", Nanum(12, 400), Qt::black, 10 + boldAdvance, 10);
  QCOMPARE(DifferingPixels(both, Overlay(first, second)), 0);
  QVERIFY(CountColor(both, QColor(255, 35, 11)) > 0);
  // Both parts share one line: their ink lies in the same rows.
  const QRect orange = ColorBounds(both, QColor(255, 35, 11), 60);
  const QRect black = ColorBounds(both, Qt::black, 60);
  QVERIFY(black.left() >= orange.right() - 1);
  QVERIFY(std::abs(black.bottom() - orange.bottom()) <= 2);
}

void MarkupTest::bareTagDrawsNothing() {
  QCOMPARE(DifferingPixels(Markup("abc<009,700,255,000,000>"), Markup("abc")), 0);
  QVERIFY(InkBounds(Markup("<009,700,255,000,000>")).isNull());
  // A tag that is directly followed by another one only switches style.
  QCOMPARE(DifferingPixels(Markup("<009,700,255,000,000><009,400,000,000,000>abc"), Markup("<009,400,000,000,000>abc")), 0);
}

void MarkupTest::malformedTagIsDrawnLiterally() {
  // Character 20 is not ">": the whole segment, tag characters included, in the current colour
  // at 9 points normal.
  const QString bad = "<009,700,255,035,0111>경고";
  const QImage drawn = Markup(bad, 10, 10, 10, Qt::blue);
  QCOMPARE(DifferingPixels(drawn, PlainText(bad, Nanum(12, 400), Qt::blue, 10, 10)), 0);
  QVERIFY(InkBounds(drawn).width() > QFontMetrics(Nanum(12, 400)).horizontalAdvance("<009,700,255,035"));
  // A lone "<" after tagged text starts a literal segment that keeps the pen of the text before.
  const QImage lone = Markup("<009,400,000,000,255>a < b", 10, 10, 10, Qt::red);
  QCOMPARE(CountColor(lone, Qt::red, 40), 0);
  QVERIFY(CountColor(lone, Qt::blue, 40) > 0);
}

void MarkupTest::newlineReturnsToTextLeftMargin() {
  // The line break sits in the second segment; the new line starts at the text's left margin
  // (10), not where the segment began.
  const QImage drawn = Markup("<009,400,000,000,000>첫째 줄 <009,700,255,035,011>둘째\n셋째", 10, 150, 5);
  const int lineHeight = QFontMetrics(Nanum(12, 700)).height();
  const QImage firstLine = Overlay(PlainText("첫째 줄 ", Nanum(12, 400), Qt::black, 150, 5),
                                   PlainText("둘째", Nanum(12, 700), QColor(255, 35, 11),
                                             150 + QFontMetrics(Nanum(12, 400)).horizontalAdvance("첫째 줄 "), 5));
  const QImage expected =
      Overlay(firstLine, PlainText("셋째", Nanum(12, 700), QColor(255, 35, 11), 10, 5 + lineHeight + 3));
  QCOMPARE(DifferingPixels(drawn, expected), 0);
  const QRect secondLine = InkBounds(drawn, Qt::white, 8, QRect(0, 5 + lineHeight + 1, kCanvas.width(), 40));
  QVERIFY(secondLine.left() < 20);
}

void MarkupTest::emptyLineCountsWithSpaceHeight() {
  const QImage drawn = Markup("가\n\n나", 10, 10, 4);
  const int h = QFontMetrics(Nanum(12, 400)).height();
  const QImage expected = Overlay(PlainText("가", Nanum(12, 400), QColor(64, 65, 69), 10, 4),
                                  PlainText("나", Nanum(12, 400), QColor(64, 65, 69), 10, 4 + 2 * (h + 3)));
  QCOMPARE(DifferingPixels(drawn, expected), 0);
}

void MarkupTest::boxModeCentresInBox() {
  MarkupRenderer renderer;
  renderer.boxMode = true;
  renderer.boxWidth = 300;
  renderer.boxHeight = 60;
  const QImage drawn = Markup("처리중", 20, 20, 10, Qt::black, renderer);
  const QRect ink = InkBounds(drawn);
  QVERIFY(!ink.isNull());
  const QPointF centre = QRectF(ink).center();
  QVERIFY2(std::abs(centre.x() - (20 + 150)) <= 1.5, qPrintable(QString::number(centre.x())));
  QVERIFY2(std::abs(centre.y() - (10 + 30)) <= 3.5, qPrintable(QString::number(centre.y())));
}

void MarkupTest::labelAlignments_data() {
  QTest::addColumn<int>("alignment");
  QTest::addColumn<QString>("text");
  QTest::newRow("0 left") << kAlignLeft << "비밀번호";
  QTest::newRow("2 right") << kAlignRight << "비밀번호";
  QTest::newRow("1 centred") << kAlignCenter << "비밀번호";
  QTest::newRow("1 centred, wrapped") << kAlignCenter << "보안 볼륨 설정에 실패 하였습니다 다시 확인하여 주시기 바랍니다";
  QTest::newRow("16 word-wrapped") << kAlignWordBreak << "보안 볼륨 설정에 실패 하였습니다 다시 확인하여 주시기 바랍니다";
}

void MarkupTest::labelAlignments() {
  QFETCH(int, alignment);
  QFETCH(QString, text);
  const QRect rect(40, 10, 200, 60);
  const QImage drawn = Paint(kCanvas, [&](QPainter& p) { DrawLabel(p, rect, text, 9, Qt::black, 400, alignment); });
  const QRect ink = InkBounds(drawn);
  QVERIFY(!ink.isNull());
  QVERIFY(rect.contains(ink));
  const int lineHeight = QFontMetrics(Nanum(12, 400)).height();
  const int lines = static_cast<int>(InkBands(drawn).size());
  if (alignment == kAlignLeft) {
    QVERIFY(ink.left() - rect.left() <= 2);
    QVERIFY(ink.top() - rect.top() <= 4);
  } else if (alignment == kAlignRight) {
    QVERIFY(rect.right() - ink.right() <= 2);
    QVERIFY(ink.top() - rect.top() <= 4);
  } else if (alignment == kAlignCenter) {
    QVERIFY(std::abs(QRectF(ink).center().x() - QRectF(rect).center().x()) <= 2);
    QVERIFY(std::abs(QRectF(ink).center().y() - QRectF(rect).center().y()) <= 3);
  } else {
    QVERIFY(lines >= 2);
    QVERIFY(ink.left() - rect.left() <= 2);
    QVERIFY(ink.top() - rect.top() <= 4);
    QVERIFY(ink.height() > lineHeight);
  }
}

void MarkupTest::centredLabelTooTallWrapsFromTopWithEllipsis() {
  const QRect rect(40, 10, 150, 30);  // two lines fit
  const QString text = "하나 둘 셋 넷 다섯 여섯 일곱 여덟 아홉 열 열하나 열둘 열셋 열넷 열다섯 열여섯 열일곱";
  const QImage drawn = Paint(kCanvas, [&](QPainter& p) { DrawLabel(p, rect, text, 9, Qt::black, 400, kAlignCenter); });
  const auto bands = InkBands(drawn);
  QCOMPARE(static_cast<int>(bands.size()), 2);
  const QRect ink = InkBounds(drawn);
  QVERIFY(ink.top() - rect.top() <= 4);  // from the top, not centred
  QVERIFY(rect.contains(ink));
  // The second line ends with the ellipsis: compare with the same line drawn by Qt's own elider.
  const QFont font = Nanum(12, 400);
  const QFontMetrics fm(font);
  QVERIFY(fm.horizontalAdvance(text) > 2 * rect.width());
  const QImage ellipsis = Paint(QSize(40, 20), [&](QPainter& p) {
    p.setFont(font);
    p.setPen(Qt::black);
    p.drawText(QPoint(2, fm.ascent()), "…");
  });
  const QRect dots = InkBounds(ellipsis);
  QVERIFY(!dots.isNull());
  // The last ink of the second line is as flat as the ellipsis (a row of dots), not a syllable.
  const QRect secondLine(rect.left(), bands[1].first, rect.width(), bands[1].second - bands[1].first + 1);
  const QRect lineInk = InkBounds(drawn, Qt::white, 8, secondLine);
  const QRect tail = InkBounds(drawn, Qt::white, 8, QRect(lineInk.right() - dots.width() + 1, secondLine.top(),
                                                          dots.width(), secondLine.height()));
  QVERIFY2(tail.height() <= dots.height() + 1, qPrintable(QString("tail height %1").arg(tail.height())));
}

QTEST_MAIN(MarkupTest)
#include "markup_test.moc"
