// The CP949 text of headers and passwords against UTF-8: byte sequences the code page does not
// have are replaced or refused, never read past.
#include <gtest/gtest.h>

#include <string>

#include "securevol/ansi_text.h"

namespace kelvara {
namespace {

TEST(AnsiText, InvalidSequencesAreReplacedWithoutReadingPastTheInput) {
  struct Case {
    const char* what;
    std::string ansi;
    std::string utf8;
  } cases[] = {
      {"a Hangul syllable", "\xB0\xA1", "\xEA\xB0\x80"},
      {"an extended syllable (lead 0x81, trail 0x41)", "a\x81\x41" "b", "a\xEA\xB0\x82" "b"},
      // glibc reports this pair invalid after taking both bytes: nothing is left to step over.
      {"a pair the code page lacks, at the end", "\xA2\xE8", "?"},
      // ... and in the middle of a text, glibc's position is past the byte after the pair.
      {"a pair the code page lacks, in the middle", "a\xA2\xE8" "bc", "a?bc"},
      {"a user-defined pair, in the middle", "a\xC9\xA1" "b\xB0\xA1", "a?b\xEA\xB0\x80"},
      {"a lead byte before a byte that cannot trail it", "a\xA2 bc", "a? bc"},
      {"a lead byte that takes no extended trail", "\xC7\x41" "b", "?Ab"},
      {"bytes that are no character", "a\x80" "b\xFF" "c", "a?b?c"},
      {"a lead byte at the end", "ab\xB0", "ab?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(AnsiToUtf8(c.ansi), c.utf8);
    std::string strict;
    EXPECT_EQ(AnsiToUtf8(c.ansi, &strict), c.utf8.find('?') == std::string::npos);
  }
}

}  // namespace
}  // namespace kelvara
