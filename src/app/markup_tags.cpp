// The markup reader: tags and segments of catalogue texts.
#include "app/markup_tags.h"

#include <algorithm>

namespace kelvara {

namespace {

// The value of the leading decimal digits of the three-unit field at start (like atoi).
int FieldValue(std::u16string_view text, size_t start) {
  int value = 0;
  for (size_t i = start; i < start + 3 && text[i] >= u'0' && text[i] <= u'9'; ++i) value = value * 10 + (text[i] - u'0');
  return value;
}

uint8_t ColourValue(std::u16string_view text, size_t start) {
  return static_cast<uint8_t>(std::min(FieldValue(text, start), 255));
}

MarkupStyle DefaultStyle() {
  char16_t units[kMarkupTagLength];
  for (size_t i = 0; i < kMarkupTagLength; ++i) units[i] = static_cast<unsigned char>(kDefaultMarkupTag[i]);
  MarkupStyle style;
  ParseMarkupTag(std::u16string_view(units, kMarkupTagLength), &style);
  return style;
}

}  // namespace

bool ParseMarkupTag(std::u16string_view text, MarkupStyle* style) {
  if (text.size() < kMarkupTagLength || text[0] != u'<' || text[kMarkupTagLength - 1] != u'>') return false;
  style->points = FieldValue(text, 1);
  if (style->points <= 0) style->points = 9;
  style->weight = FieldValue(text, 5);
  style->red = ColourValue(text, 9);
  style->green = ColourValue(text, 13);
  style->blue = ColourValue(text, 17);
  return true;
}

std::vector<MarkupSegment> SplitMarkup(std::u16string_view text) {
  std::vector<MarkupSegment> segments;
  size_t start = 0;
  if (!text.empty() && text[0] != u'<') {
    // Text before the first "<" is in the default style.
    const size_t end = std::min(text.find(u'<'), text.size());
    segments.push_back({0, end, true, DefaultStyle()});
    start = end;
  }
  while (start < text.size()) {
    const size_t next = std::min(text.find(u'<', start + 1), text.size());
    const std::u16string_view segment = text.substr(start, next - start);
    MarkupSegment piece{start, segment.size(), false, {}};
    if (ParseMarkupTag(segment, &piece.style)) {
      piece.tagged = true;
      piece.start += kMarkupTagLength;
      piece.length -= kMarkupTagLength;
    }
    if (!piece.tagged || piece.length > 0) segments.push_back(piece);
    start = next;
  }
  return segments;
}

}  // namespace kelvara
