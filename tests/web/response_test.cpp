// The rules that read the web service's text answers: cutting, fields, numbers, dates.
#include <gtest/gtest.h>

#include "web/response.h"

namespace kelvara::web {
namespace {

TEST(WebResponse, CutKeepsTheBracketedPart) {
  struct Case {
    std::string body, text;
  } cases[] = {
      {"ab<SUCCT|1.2.3.4>cd", "<SUCCT|1.2.3.4>"},  // two characters either side
      {"SUCCT|1.2.3.4", "SUCCT|1.2.3.4"},
      {"<html>x</html>\n", "<html>x</html>"},
      {"a<b>c>d", "<b>c>"},              // first "<", last ">"
      {">abc", ">abc"},                  // a ">" that is the first character cuts nothing
      {"<abc", "<abc"},
      {"a>b", "a>"},
      {"x>y<z", "<z"},                   // after the "<" cut only the first character is ">"-free
      {std::string("SUCCT|9\0<x>", 11), "SUCCT|9"},  // the text ends at a NUL byte
      {"", ""},
  };
  // Text ends at the first NUL, then starts at the first "<" and stops after the last ">". "x>y<z"
  // becomes "<z", which has no ">" left to cut at. The NUL case is built with an explicit length
  // of 11 because a plain literal would stop at the NUL; had the cut come first, "<x>" would be
  // the result.
  for (const auto& c : cases) EXPECT_EQ(CutResponseText(c.body), c.text) << "body: " << c.body;
}

TEST(WebResponse, FieldsSplitOnBarsAfterTrimming) {
  struct Case {
    std::string response;
    size_t k;
    std::string field;
  } cases[] = {
      {"SUCCV|2020050303|http://h/Kelvara.exe", 0, "SUCCV"},
      {"SUCCV|2020050303|http://h/Kelvara.exe", 1, "2020050303"},
      {"SUCCV|2020050303|http://h/Kelvara.exe", 2, "http://h/Kelvara.exe"},
      {"SUCCV|2020050303|http://h/Kelvara.exe", 3, ""},
      {" \r\n SUCCT|203.0.113.7 \r\n", 0, "SUCCT"},
      {" \r\n SUCCT|203.0.113.7 \r\n", 1, "203.0.113.7"},
      {"SUCCV", 0, "SUCCV"},  // no separator: the whole response is every field
      {"SUCCV", 1, "SUCCV"},
      {"SUCCV", 7, "SUCCV"},
      {"a||b", 1, ""},
      {"a||b", 2, "b"},
      {"a|", 1, ""},
      {"|", 0, ""},
      {"   ", 0, ""},
  };
  // Fields count from 0, and empty ones between bars keep their place, so "a||b" has "b" as field
  // 2. A field past the end is empty, yet a response without any bar gives itself for every index.
  // A filled field 1 therefore does not prove that the answer had two fields.
  for (const auto& c : cases)
    EXPECT_EQ(ResponseField(c.response, c.k), c.field) << "response '" << c.response << "' field " << c.k;
}

TEST(WebResponse, DecimalFieldsAreRangeChecked) {
  struct Case {
    std::string text;
    // The largest value accepted, itself included: 12 passes with a maximum of 12 and 13 does not.
    uint64_t max;
    bool ok;
    uint64_t value;
  } cases[] = {
      {"2020050303", UINT64_MAX, true, 2020050303},
      {" 42\t", 100, true, 42},
      {"18446744073709551615", UINT64_MAX, true, UINT64_MAX},
      {"18446744073709551616", UINT64_MAX, false, 0},  // one past: no wrap
      {"99999999999999999999999999", UINT64_MAX, false, 0},
      {"13", 12, false, 0},
      {"12", 12, true, 12},
      {"0", 0, true, 0},
      {"1", 0, false, 0},
      {"-1", UINT64_MAX, false, 0},
      {"+1", UINT64_MAX, false, 0},
      {"12a", UINT64_MAX, false, 0},
      {"1 2", UINT64_MAX, false, 0},
      {"", UINT64_MAX, false, 0},
      {"0x10", UINT64_MAX, false, 0},
  };
  for (const auto& c : cases) {
    // The odd starting value shows that a refused text leaves the output untouched; a zero there
    // could not be told from a parsed 0.
    uint64_t v = 777;
    EXPECT_EQ(ParseDecimalField(c.text, c.max, &v), c.ok) << c.text;
    if (c.ok) EXPECT_EQ(v, c.value) << c.text;
    else EXPECT_EQ(v, 777u) << c.text;
  }
}

TEST(WebResponse, ServerTimeMustBeAValidDate) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"2024/02/29/23/59/59", true},  // leap day
      {"2000/02/29/00/00/00", true},  // divisible by 400
      {"2021/02/30/10/00/00", false},
      {"2023/02/29/10/00/00", false},
      {"1900/02/29/10/00/00", false},  // divisible by 100
      {"2021/04/31/10/00/00", false},
      {"2021/13/01/10/00/00", false},
      {"2021/00/01/10/00/00", false},
      {"2021/01/00/10/00/00", false},
      {"2021/01/01/24/00/00", false},
      {"2021/01/01/23/60/00", false},
      {"2021/01/01/23/59/60", false},
      {"0099/01/01/00/00/00", false},
      {"10000/01/01/00/00/00", false},
      {"2021/01/01/00/00", false},        // five numbers
      {"2021/01/01/00/00/00/00", false},  // seven
      {"2021/01/01/00/00/", false},
      {"2021/1/1/0/0/0", true},
      {"2021/01/01 10:00:00", false},
      {"4294967297/01/01/00/00/00", false},  // would wrap a 32-bit year
  };
  for (const auto& c : cases) {
    SystemTime t;
    // Exactly six numbers parted by slashes are needed, and leading zeros may be left out. A day
    // is checked against its month and year, and second 60 is refused, so there is no room for
    // leap seconds.
    EXPECT_EQ(ParseServerTimeField(c.text, &t), c.ok) << c.text;
  }
  SystemTime t;
  ASSERT_TRUE(ParseServerTimeField("2024/02/29/23/59/58", &t));
  EXPECT_EQ(t.year, 2024);
  EXPECT_EQ(t.month, 2);
  EXPECT_EQ(t.day, 29);
  EXPECT_EQ(t.hour, 23);
  EXPECT_EQ(t.minute, 59);
  EXPECT_EQ(t.second, 58);
  // Weekdays count from Sunday as 0, so Thursday is 4. The answer holds no weekday; it has to be
  // worked out from the date.
  EXPECT_EQ(t.dayOfWeek, 4);  // a Thursday
  EXPECT_EQ(t.milliseconds, 0);
}

TEST(WebResponse, AddSecondsCarriesIntoDaysMonthsAndYears) {
  struct Case {
    std::string from;
    int64_t seconds;
    std::string to;
    // The weekday expected after the addition, written out by hand so that it does not rest on
    // what the parser computes for the target date.
    uint16_t weekday;
  } cases[] = {
      {"2020/02/28/23/00/00", 25 * 3600, "2020/03/01/00/00/00", 0},  // through a leap day, to a Sunday
      {"2021/02/28/23/00/00", 3600, "2021/03/01/00/00/00", 1},
      {"2021/12/31/23/59/59", 1, "2022/01/01/00/00/00", 6},
      {"2024/03/01/12/00/00", 11 * 3600, "2024/03/01/23/00/00", 5},
      {"2024/03/01/12/00/00", 43200, "2024/03/02/00/00/00", 6},
      {"2024/03/01/00/00/00", 0, "2024/03/01/00/00/00", 5},
  };
  for (const auto& c : cases) {
    SystemTime from, to;
    ASSERT_TRUE(ParseServerTimeField(c.from, &from));
    ASSERT_TRUE(ParseServerTimeField(c.to, &to));
    // For the first case, one of the 25 hours reaches midnight of 29 February and the other 24
    // reach 1 March. Noon plus 43200 s is exactly 12 hours, which must come out as 00:00 of the
    // next day and not as hour 24.
    SystemTime got = AddSeconds(from, c.seconds);
    EXPECT_EQ(std::vector<int>({got.year, got.month, got.day, got.hour, got.minute, got.second, got.dayOfWeek}),
              std::vector<int>({to.year, to.month, to.day, to.hour, to.minute, to.second, c.weekday}))
        << c.from << " + " << c.seconds;
  }
}

}  // namespace
}  // namespace kelvara::web
