// The catalogue's text markup: inline 21-character tags "<SSS,WWW,RRR,GGG,BBB>" (point size,
// weight, red, green, blue) that switch the style of the text after them. Plain C++ without Qt,
// so that the reader can be tested on any text in every build.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace kelvara {

// Texts that do not start with a tag are drawn as if they started with this one.
inline constexpr const char* kDefaultMarkupTag = "<009,400,064,065,069>";
inline constexpr size_t kMarkupTagLength = 21;

// One tag's fields. Each field is the value of its leading decimal digits (0 when it starts with
// none); a point size of 0 means 9, colours above 255 are 255.
struct MarkupStyle {
  int points = 9;
  int weight = 400;
  uint8_t red = 0;
  uint8_t green = 0;
  uint8_t blue = 0;
};

// Reads a tag from the first 21 code units of text; false when text is not a tag there (it is
// shorter, or does not start with "<" and have ">" as its 21st unit).
bool ParseMarkupTag(std::u16string_view text, MarkupStyle* style);

// A piece of text to draw in one style: text.substr(start, length). A tagged segment is the text
// after its tag (the default tag's for a text that does not start with "<"); an untagged one is
// a "<" that starts no tag, drawn literally with everything up to the next "<".
struct MarkupSegment {
  size_t start = 0;
  size_t length = 0;
  bool tagged = false;
  MarkupStyle style;  // of a tagged segment
};

// Splits marked-up text into its segments, each running from one "<" to the next. A tag with no
// text after it only switches style, and the next segment brings its own: it gives no segment.
std::vector<MarkupSegment> SplitMarkup(std::u16string_view text);

}  // namespace kelvara
