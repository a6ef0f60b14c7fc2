// Any bytes as a marked-up text (UTF-16 code units, little-endian, an odd last byte dropped)
// through the GUI's markup reader. The segments must lie inside the text, in order and apart,
// and together with the tags account for every unit of it: between two segments (and before the
// first, and after the last) only whole tags, each followed by the next tag or by its segment; a
// tagged segment starts right after its tag (or at 0, in the default style, in a text that does
// not start with "<"), an untagged one at a "<", and no segment holds another "<".
#include <cstdint>
#include <cstring>
#include <string>

#include "app/markup_tags.h"

namespace {
using namespace kelvara;

// A tag starts at at: "<", 19 units without "<", ">".
bool IsTag(std::u16string_view text, size_t at) {
  if (at + kMarkupTagLength > text.size() || text[at] != u'<' || text[at + kMarkupTagLength - 1] != u'>') return false;
  return text.substr(at + 1, kMarkupTagLength - 1).find(u'<') == std::u16string_view::npos;
}

// [from, to) holds only whole tags.
bool OnlyTags(std::u16string_view text, size_t from, size_t to) {
  if ((to - from) % kMarkupTagLength) return false;
  for (size_t at = from; at < to; at += kMarkupTagLength)
    if (!IsTag(text, at)) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::u16string units(size / 2, u'\0');
  for (size_t i = 0; i < units.size(); ++i) units[i] = static_cast<char16_t>(data[2 * i] | data[2 * i + 1] << 8);
  const std::u16string_view text(units);
  const auto segments = SplitMarkup(text);
  size_t at = 0;
  for (size_t i = 0; i < segments.size(); ++i) {
    const MarkupSegment& s = segments[i];
    if (s.start < at || s.start > text.size() || s.length > text.size() - s.start) __builtin_trap();
    const std::u16string_view body = text.substr(s.start, s.length);
    if (s.tagged) {
      const bool defaultStyle = i == 0 && s.start == 0 && text[0] != u'<';
      if (!defaultStyle && (s.start < at + kMarkupTagLength || !IsTag(text, s.start - kMarkupTagLength) ||
                            !OnlyTags(text, at, s.start - kMarkupTagLength)))
        __builtin_trap();
      if (s.length == 0 || body.find(u'<') != body.npos) __builtin_trap();
      if (s.style.points < 1 || s.style.points > 999 || s.style.weight < 0 || s.style.weight > 999) __builtin_trap();
    } else {
      if (s.length == 0 || body[0] != u'<' || body.find(u'<', 1) != body.npos || IsTag(text, s.start)) __builtin_trap();
      if (!OnlyTags(text, at, s.start)) __builtin_trap();
    }
    // The segment runs to the next "<" or the end.
    const size_t end = s.start + s.length;
    if (end < text.size() && text[end] != u'<') __builtin_trap();
    at = end;
  }
  if (!OnlyTags(text, at, text.size())) __builtin_trap();
  return 0;
}
