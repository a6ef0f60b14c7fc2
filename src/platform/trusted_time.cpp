/*
 * Chooses between an installed time source and the local clock, and converts calendar times to and
 * from OLE dates. One source is shared by the whole process and guarded by a mutex. Both date
 * conversions go through a count of days since 1970-01-01, shifted by the day number of the OLE
 * epoch.
 */
#include "platform/trusted_time.h"

#include <cmath>
#include <ctime>
#include <mutex>
#include <sys/time.h>

namespace kelvara {

namespace {
std::mutex g_mutex;
TrustedTimeSource& Source() {
  static TrustedTimeSource source;
  return source;
}

const int64_t kOleEpochDays = DaysFromCivil(1899, 12, 30);
}  // namespace

// Howard Hinnant's civil-calendar algorithms.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March so that the leap day falls at a year's end. 1970-01-01 becomes
  // year 1969, day 306: era 4 and doe 135080 give 719468, and the final shift makes it 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = yy + (*m <= 2);
}

void SetTrustedTimeSource(TrustedTimeSource source) {
  std::lock_guard lock(g_mutex);
  Source() = std::move(source);
}

SystemTime LocalSystemTime() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  tm local;
  time_t secs = tv.tv_sec;
  localtime_r(&secs, &local);
  SystemTime t;
  t.year = static_cast<uint16_t>(local.tm_year + 1900);
  t.month = static_cast<uint16_t>(local.tm_mon + 1);
  t.dayOfWeek = static_cast<uint16_t>(local.tm_wday);
  t.day = static_cast<uint16_t>(local.tm_mday);
  t.hour = static_cast<uint16_t>(local.tm_hour);
  t.minute = static_cast<uint16_t>(local.tm_min);
  t.second = static_cast<uint16_t>(local.tm_sec);
  t.milliseconds = static_cast<uint16_t>(tv.tv_usec / 1000);
  return t;
}

SystemTime GetTrustedTime() {
  TrustedTimeSource source;
  {
    // The source is copied under the lock but called after it is released, so a slow source holds
    // up no other caller and may itself install another.
    std::lock_guard lock(g_mutex);
    source = Source();
  }
  SystemTime t;
  if (source && source(&t)) return t;
  return LocalSystemTime();
}

double SystemTimeToOleDate(const SystemTime& t) {
  int64_t days = DaysFromCivil(t.year, t.month, t.day) - kOleEpochDays;
  double fraction = (t.hour * 3600.0 + t.minute * 60.0 + t.second + t.milliseconds / 1000.0) / 86400.0;
  // Before the epoch the fraction counts away from zero, as OLE dates do.
  return days >= 0 ? days + fraction : days - fraction;
}

bool OleDateToSystemTime(double date, SystemTime* t) {
  if (!std::isfinite(date) || date < -657434.0 || date >= 2958466.0) return false;
  double whole = std::trunc(date);
  // The fraction counts away from zero on both sides: -1.25 is 1899-12-29 at 06:00, not 18:00 the
  // day before.
  double fraction = std::fabs(date - whole);
  int64_t days = static_cast<int64_t>(whole) + kOleEpochDays;
  int64_t ms = std::llround(fraction * 86400000.0);
  // A time within half a millisecond of midnight rounds up to a full day; it is held at
  // 23:59:59.999 so that the hour does not become 24.
  if (ms >= 86400000) ms = 86399999;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, &y, &m, &d);
  t->year = static_cast<uint16_t>(y);
  t->month = static_cast<uint16_t>(m);
  t->day = static_cast<uint16_t>(d);
  t->dayOfWeek = static_cast<uint16_t>(((days + 4) % 7 + 7) % 7);  // 1970-01-01 was a Thursday
  t->hour = static_cast<uint16_t>(ms / 3600000);
  t->minute = static_cast<uint16_t>(ms / 60000 % 60);
  t->second = static_cast<uint16_t>(ms / 1000 % 60);
  t->milliseconds = static_cast<uint16_t>(ms % 1000);
  return true;
}

}  // namespace kelvara
