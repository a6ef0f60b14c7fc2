// The marked-up text renderer and the label drawer. Text is positioned by the top of its line,
// the way the window layouts were measured, so every drawing adds the font's ascent itself.
#include "app/text_drawing.h"

#include <QFontMetrics>
#include <QTextLayout>
#include <algorithm>

#include "app/gdi_compat.h"

namespace kelvara {

void InstallKoreanFaceSubstitution() {
  QFont::insertSubstitutions(kKoreanFace, {"NanumGothic", "Nanum Gothic"});
  QFont::insertSubstitutions("Gulim", {"NanumGothic", "Nanum Gothic"});
}

QFont MakeKoreanFont(int points, int weight, const QString& face) {
  QFont font(face);
  font.setPixelSize(std::max(1, MulDiv(points, 96, 72)));
  // 0 is "don't care": the normal weight.
  const int w = weight <= 0 ? 400 : std::clamp(weight, 1, 1000);
  font.setWeight(static_cast<QFont::Weight>(w));
  font.setStyleStrategy(QFont::PreferAntialias);
  return font;
}

namespace {

// The value of the leading decimal digits of a three-character field (like atoi).
int FieldValue(const QString& text, int start) {
  int value = 0;
  for (int i = start; i < start + 3 && text[i].isDigit(); ++i) value = value * 10 + text[i].digitValue();
  return value;
}

void DrawPiece(QPainter& painter, const QFontMetrics& fm, const QPoint& pen, const QString& piece,
               const MarkupRenderer& r) {
  if (piece.isEmpty()) return;
  if (!r.boxMode) {
    painter.drawText(QPoint(pen.x(), pen.y() + fm.ascent()), piece);
    return;
  }
  const QRect box(pen, QSize(r.boxWidth, r.boxHeight));
  QRect measured = fm.boundingRect(box, Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap, piece);
  measured.moveTop(box.top() + (box.height() - measured.height()) / 2);
  measured.moveLeft(box.left() + (box.width() - measured.width()) / 2);
  painter.drawText(measured, Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap, piece);
}

}  // namespace

bool ParseMarkupTag(const QString& text, MarkupTag* tag) {
  if (text.size() < kMarkupTagLength || text[0] != '<' || text[20] != '>') return false;
  tag->points = FieldValue(text, 1);
  if (tag->points <= 0) tag->points = 9;
  tag->weight = FieldValue(text, 5);
  tag->color = QColor(std::min(FieldValue(text, 9), 255), std::min(FieldValue(text, 13), 255),
                      std::min(FieldValue(text, 17), 255));
  return true;
}

void MarkupRenderer::Draw(QPainter& painter, int leftMargin, int x, int y, const QString& source) const {
  const QString text = source.startsWith('<') ? source : QString(kDefaultMarkupTag) + source;

  // Segments run from one "<" to the next.
  QStringList segments;
  int start = 0;
  for (int i = 1; i < text.size(); ++i) {
    if (text[i] == '<') {
      segments << text.mid(start, i - start);
      start = i;
    }
  }
  segments << text.mid(start);

  painter.save();
  painter.setBackgroundMode(Qt::TransparentMode);
  QPoint pen(x, y);
  for (const QString& segment : segments) {
    MarkupTag tag;
    const bool tagged = ParseMarkupTag(segment, &tag);
    // A tag with no text after it only switches style; the next segment brings its own tag, so
    // there is nothing to draw.
    if (tagged && segment.size() == kMarkupTagLength) continue;

    QString body;
    if (tagged) {
      painter.setFont(MakeKoreanFont(tag.points, tag.weight));
      painter.setPen(tag.color);
      body = segment.mid(kMarkupTagLength);
    } else {
      // Not a tag: drawn literally at 9 points in the current colour.
      painter.setFont(MakeKoreanFont(9, 400));
      body = segment;
    }
    const QFontMetrics fm(painter.font());

    int from = 0;
    while (from <= body.size()) {
      const int newline = body.indexOf('\n', from);
      if (newline < 0) {
        const QString piece = body.mid(from);
        DrawPiece(painter, fm, pen, piece, *this);
        pen.rx() += fm.horizontalAdvance(piece);
        break;
      }
      const QString piece = body.mid(from, newline - from);
      DrawPiece(painter, fm, pen, piece, *this);
      pen = QPoint(leftMargin, pen.y() + fm.height() + lineGap);
      from = newline + 1;
    }
  }
  painter.restore();
}

namespace {

// Centred, word-wrapped text that does not fit: lines from the top, the last one that fits cut
// with an ellipsis.
void DrawWrappedWithEllipsis(QPainter& painter, const QRect& rect, const QString& text) {
  QString laidOut = text;
  laidOut.replace('\n', QChar::LineSeparator);
  QTextLayout layout(laidOut, painter.font());
  QTextOption option(Qt::AlignHCenter);
  option.setWrapMode(QTextOption::WordWrap);
  layout.setTextOption(option);
  layout.beginLayout();
  QList<QTextLine> lines;
  qreal height = 0;
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(rect.width());
    height += line.height();
    lines << line;
  }
  layout.endLayout();
  const QFontMetrics fm(painter.font());
  int top = rect.top();
  for (int i = 0; i < lines.size(); ++i) {
    const QTextLine& line = lines[i];
    const bool nextFits = i + 1 < lines.size() && top + 2 * fm.height() <= rect.bottom() + 1;
    QString lineText = laidOut.mid(line.textStart(), line.textLength());
    if (!nextFits && i + 1 < lines.size()) {
      QString rest = laidOut.mid(line.textStart());
      rest.replace(QChar::LineSeparator, ' ');
      lineText = fm.elidedText(rest, Qt::ElideRight, rect.width());
    }
    lineText.remove(QChar::LineSeparator);
    painter.drawText(QRect(rect.left(), top, rect.width(), fm.height()), Qt::AlignHCenter | Qt::AlignTop,
                     lineText.trimmed());
    top += fm.height();
    if (!nextFits) break;
  }
}

}  // namespace

void DrawLabel(QPainter& painter, const QRect& rect, const QString& text, int points, const QColor& color,
               int weight, int alignment) {
  painter.save();
  painter.setBackgroundMode(Qt::TransparentMode);
  painter.setFont(MakeKoreanFont(points, weight));
  painter.setPen(color);
  painter.setClipRect(rect, Qt::IntersectClip);
  if (alignment & kAlignWordBreak) {
    painter.drawText(rect, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, text);
  } else if (alignment & kAlignCenter) {
    const QFontMetrics fm(painter.font());
    const QRect needed = fm.boundingRect(rect, Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap, text);
    if (needed.height() <= rect.height()) {
      painter.drawText(rect, Qt::AlignCenter | Qt::TextWordWrap, text);
    } else {
      DrawWrappedWithEllipsis(painter, rect, text);
    }
  } else if (alignment & kAlignRight) {
    painter.drawText(rect, Qt::AlignRight | Qt::AlignTop, text);
  } else {
    painter.drawText(rect, Qt::AlignLeft | Qt::AlignTop, text);
  }
  painter.restore();
}

}  // namespace kelvara
