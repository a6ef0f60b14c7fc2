// Cutting, splitting and number reading of the web service's text answers.
#include "web/response.h"

#include <array>

#include "platform/trusted_time.h"

namespace kelvara::web {

namespace {
// Takes a raw answer body to checked values in stages: the body is cut at its first NUL and at its
// angle brackets, split at bars into fields, and a field is then read as a bounded number or as a
// calendar time. ParseServerTimeField sends each of its six parts through ParseDecimalField, and
// AddSeconds moves such a time by going through whole seconds since 1970. Nothing is kept between
// calls, and both parsers write their output only once every check has passed.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, since it indexes the table.
unsigned DaysInMonth(int64_t y, unsigned m) {
  static constexpr std::array<unsigned, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Adding 7 after the first remainder keeps days before 1970 in 0..6 (Sunday is 0): day -5 gives
// -1, then 6, a Saturday.
uint16_t Weekday(int64_t days) { return static_cast<uint16_t>(((days + 4) % 7 + 7) % 7); }  // 1970-01-01: Thursday
}  // namespace

std::string CutResponseText(std::string_view body) {
  std::string_view text = body.substr(0, body.find('\0'));
  size_t lt = text.find('<');
  if (lt != std::string_view::npos && lt > 0) text.remove_prefix(lt);
  // Searched in what the first cut left, so a ">" ahead of the first "<" no longer counts:
  // "a>b<c>d" becomes "<c>".
  size_t gt = text.rfind('>');
  if (gt != std::string_view::npos && gt > 0) text = text.substr(0, gt + 1);
  return std::string(text);
}

std::string_view TrimResponse(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  return text;
}

std::string ResponseField(std::string_view response, size_t k) {
  std::string_view text = TrimResponse(response);
  if (text.find('|') == std::string_view::npos) return std::string(text);
  for (size_t i = 0; i < k; ++i) {
    size_t bar = text.find('|');
    if (bar == std::string_view::npos) return {};
    text.remove_prefix(bar + 1);
  }
  // Without a further bar find gives npos, and substr then takes the rest of the text.
  return std::string(text.substr(0, text.find('|')));
}

bool ParseDecimalField(std::string_view field, uint64_t max, uint64_t* value) {
  while (!field.empty() && (field.front() == ' ' || field.front() == '\t')) field.remove_prefix(1);
  while (!field.empty() && (field.back() == ' ' || field.back() == '\t')) field.remove_suffix(1);
  if (field.empty()) return false;
  uint64_t v = 0;
  for (char c : field) {
    if (c < '0' || c > '9') return false;
    unsigned digit = static_cast<unsigned>(c - '0');
    // Tested before multiplying, so v cannot overflow even with max at UINT64_MAX. With max 31 and
    // v 3, digit 1 passes (3 > 30 / 10 is false) and digit 2 fails (3 > 29 / 10). The first test
    // keeps max - digit from wrapping below zero.
    if (digit > max || v > (max - digit) / 10) return false;  // v * 10 + digit would pass max
    v = v * 10 + digit;
  }
  *value = v;
  return true;
}

bool ParseServerTimeField(std::string_view field, SystemTime* time) {
  static constexpr std::array<uint64_t, 6> kMax = {9999, 12, 31, 23, 59, 59};
  std::array<uint64_t, 6> parts{};
  for (size_t i = 0; i < parts.size(); ++i) {
    size_t slash = field.find('/');
    bool last = i + 1 == parts.size();
    if (last != (slash == std::string_view::npos)) return false;  // exactly six numbers
    if (!ParseDecimalField(field.substr(0, slash), kMax[i], &parts[i])) return false;
    if (!last) field.remove_prefix(slash + 1);
  }
  const auto [year, month, day, hour, minute, second] = parts;
  // kMax has bounded the values from above; this sets the lower bounds. The month test must stand
  // before DaysInMonth, which would index outside its table for month 0.
  if (year < 100 || month < 1 || day < 1 || day > DaysInMonth(static_cast<int64_t>(year), static_cast<unsigned>(month)))
    return false;
  SystemTime t;
  t.year = static_cast<uint16_t>(year);
  t.month = static_cast<uint16_t>(month);
  t.day = static_cast<uint16_t>(day);
  t.hour = static_cast<uint16_t>(hour);
  t.minute = static_cast<uint16_t>(minute);
  t.second = static_cast<uint16_t>(second);
  t.dayOfWeek = Weekday(DaysFromCivil(year, t.month, t.day));
  *time = t;
  return true;
}

SystemTime AddSeconds(const SystemTime& time, int64_t seconds) {
  int64_t total = DaysFromCivil(time.year, time.month, time.day) * 86400 + time.hour * 3600 + time.minute * 60 +
                  time.second + seconds;
  // Rounds towards minus infinity so that secs stays in 0..86399: a total of -1 gives day -1 and
  // second 86399, which is 23:59:59.
  int64_t days = total >= 0 ? total / 86400 : (total - 86399) / 86400;
  int64_t secs = total - days * 86400;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, &y, &m, &d);
  // Copying the input first carries over whatever fields are not set below.
  SystemTime out = time;
  out.year = static_cast<uint16_t>(y);
  out.month = static_cast<uint16_t>(m);
  out.day = static_cast<uint16_t>(d);
  out.dayOfWeek = Weekday(days);
  out.hour = static_cast<uint16_t>(secs / 3600);
  out.minute = static_cast<uint16_t>(secs / 60 % 60);
  out.second = static_cast<uint16_t>(secs % 60);
  return out;
}

}  // namespace kelvara::web
