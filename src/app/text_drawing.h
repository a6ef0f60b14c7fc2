// Text drawing of every window: the marked-up text renderer (texts with inline 21-character tags
// "<SSS,WWW,RRR,GGG,BBB>" that switch point size, weight and colour, read by markup_tags.h) and
// the single-style label drawer. Fonts always ask for the face "굴림" at 96 pixels per inch.
#pragma once
#include <QColor>
#include <QFont>
#include <QPainter>
#include <QRect>
#include <QString>

#include "app/markup_tags.h"

namespace kelvara {

inline constexpr const char* kKoreanFace = "굴림";

// Makes Qt itself take Nanum Gothic for "굴림" where the font configuration has no alias for it
// (programs call this once after creating the application object).
void InstallKoreanFaceSubstitution();

// "굴림" at -MulDiv(points, 96, 72) pixels with the given weight (400 normal, 700 bold).
QFont MakeKoreanFont(int points, int weight, const QString& face = kKoreanFace);

// Draws marked-up text. Create one for each drawing; set the box fields before drawing.
class MarkupRenderer {
 public:
  int lineGap = 3;
  int charSet = 1;  // the default character set
  bool boxMode = false;
  int boxWidth = 0;
  int boxHeight = 0;

  // Draws text with its first line starting at (x, y) (top-left of the line); every line after
  // a "\n" starts at leftMargin. Segments continue on the same line where the previous one ended.
  void Draw(QPainter& painter, int leftMargin, int x, int y, const QString& text) const;
};

// One font, one colour. alignment: kAlignLeft (0), kAlignRight (2), kAlignCenter (1: centred
// horizontally and vertically with word wrap; a text taller than the rectangle is wrapped from
// the top and cut with an ellipsis), kAlignWordBreak (16: wrapped from the top-left).
void DrawLabel(QPainter& painter, const QRect& rect, const QString& text, int points, const QColor& color,
               int weight, int alignment);

}  // namespace kelvara
