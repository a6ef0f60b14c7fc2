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
      // glibc reports this pair invalid after taking both bytes: nothing is left to step over.
      {"a pair the code page lacks, at the end", "\xA2\xE8", "?"},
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
