// The dark edit's colours live in its palette; the background is filled over the whole control.
#include "app/dark_edit.h"

#include "app/text_drawing.h"

namespace kelvara {

DarkEdit::DarkEdit(QWidget* parent) : QLineEdit(parent) {
  QPalette pal = palette();
  for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    pal.setColor(group, QPalette::Base, kDarkEditBackground);
    pal.setColor(group, QPalette::Window, kDarkEditBackground);
    pal.setColor(group, QPalette::Text, kDarkEditText);
    pal.setColor(group, QPalette::PlaceholderText, QColor(170, 172, 190));
    pal.setColor(group, QPalette::Highlight, QColor(255, 87, 6));
    pal.setColor(group, QPalette::HighlightedText, kDarkEditText);
  }
  setPalette(pal);
  setAutoFillBackground(true);
  setFrame(false);
  setFont(MakeKoreanFont(9, 400));
}

}  // namespace kelvara
