// The web service's answers are short texts of "|"-separated fields. These functions are the
// only readers of those texts: they never trust a length or a number they are given and accept
// any bytes.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/trusted_time.h"

namespace kelvara::web {

// What a request keeps of a body: the text up to its first NUL byte; when it holds a "<" that is
// not its first character, from the first "<" on; when it then holds a ">" that is not its first
// character, up to and including the last ">".
std::string CutResponseText(std::string_view body);

// The text without leading and trailing white space.
std::string_view TrimResponse(std::string_view text);

// Field k of a (trimmed) response: the text between the k-th and the (k+1)-th "|"; a field past
// the last separator is empty, except that a response without any separator is every field.
std::string ResponseField(std::string_view response, size_t k);

// A field that is a decimal number not above max (blanks around it allowed, nothing else).
bool ParseDecimalField(std::string_view field, uint64_t max, uint64_t* value);

// "year/month/day/hour/minute/second": six decimal numbers forming a valid calendar date and
// time (years 100..9999, the month's own number of days, 23:59:59 at most). Fills the weekday.
bool ParseServerTimeField(std::string_view field, SystemTime* time);

// The calendar time seconds later (valid input of ParseServerTimeField stays in range for any
// number of seconds a cache can hold).
SystemTime AddSeconds(const SystemTime& time, int64_t seconds);

}  // namespace kelvara::web
