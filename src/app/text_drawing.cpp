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

void MarkupRenderer::Draw(QPainter& painter, int leftMargin, int x, int y, const QString& text) const {
  const std::vector<MarkupSegment> segments =
      SplitMarkup(std::u16string_view(reinterpret_cast<const char16_t*>(text.utf16()), static_cast<size_t>(text.size())));
  painter.save();
  painter.setBackgroundMode(Qt::TransparentMode);
  QPoint pen(x, y);
  for (const MarkupSegment& segment : segments) {
    const QString body = text.mid(static_cast<qsizetype>(segment.start), static_cast<qsizetype>(segment.length));
    if (segment.tagged) {
      painter.setFont(MakeKoreanFont(segment.style.points, segment.style.weight));
      painter.setPen(QColor(segment.style.red, segment.style.green, segment.style.blue));
    } else {
      // Not a tag: drawn literally at 9 points in the current colour.
      painter.setFont(MakeKoreanFont(9, 400));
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
