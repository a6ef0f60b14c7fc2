// The clock that secure-volume headers record their creation time from. The web services
// install a server-checked source; without one (or when it fails) the local clock is used.
#pragma once
#include <cstdint>
#include <functional>

namespace kelvara {

// SYSTEMTIME: calendar fields in local time.
struct SystemTime {
  uint16_t year = 0, month = 0, dayOfWeek = 0, day = 0, hour = 0, minute = 0, second = 0, milliseconds = 0;
};

// True when it filled the time.
using TrustedTimeSource = std::function<bool(SystemTime*)>;

// Installs (or, with an empty function, removes) the process's trusted time source.
void SetTrustedTimeSource(TrustedTimeSource source);
// The trusted source's time, else the local clock.
SystemTime GetTrustedTime();
SystemTime LocalSystemTime();

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day);
void CivilFromDays(int64_t days, int64_t* year, unsigned* month, unsigned* day);

// OLE Automation date (days since 1899-12-30, fraction = time of day) of a calendar time.
double SystemTimeToOleDate(const SystemTime& t);
// The reverse; false for a date outside 100-01-01 … 9999-12-31.
bool OleDateToSystemTime(double date, SystemTime* t);

}  // namespace kelvara
