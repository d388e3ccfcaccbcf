/*
 * Converts between wall-clock text and signed 64-bit nanoseconds since the Unix epoch.
 * ParseWallTime takes either bare Unix seconds or RFC 3339 with a zone: a Cursor walks the
 * fixed-width fields, calendar checks run after the form is known to be whole, and day arithmetic
 * gives the seconds. It does the arithmetic in __int128 so inRange can refuse times beyond int64
 * instead of letting them wrap. WallTimeText runs the day arithmetic the other way with floor
 * division, so times before 1970 print correctly.
 */
#include "base/walltime.h"

#include <time.h>

#include <cstdio>
#include <limits>

namespace searchbench {

namespace {

constexpr std::int64_t kSecond = 1'000'000'000;

// Days from 1970-01-01 to the civil date y-m-d (proleptic Gregorian).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as months of the previous year, so a leap day is the last day of
  // its shifted year and never moves the months after it.
  y -= m <= 2;
  // Floor division for negative years: plain division would round toward zero and put the year in
  // the wrong era.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The civil date of a day number from 1970-01-01.
void civilFromDays(std::int64_t z, std::int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<std::int64_t>(yoe) + era * 400 + (*m <= 2);
}

// 2000 is a leap year, 1900 is not, as the tests check.
bool leapYear(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

unsigned daysInMonth(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The caller checks that m is within 1..12 before this call, since kDays[m - 1] has no other
  // guard.
  return m == 2 && leapYear(y) ? 29 : kDays[m - 1];
}

// Reads the text as a cursor over fixed-width fields.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
  // n digits as a number.
  bool Digits(std::size_t n, unsigned* out) {
    if (s_.size() < n) return false;
    unsigned v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (s_[i] < '0' || s_[i] > '9') return false;
      v = v * 10 + static_cast<unsigned>(s_[i] - '0');
    }
    s_.remove_prefix(n);
    *out = v;
    return true;
  }
  bool Char(char c) { return Either(c, c); }
  bool Either(char a, char b) {
    if (s_.empty() || (s_[0] != a && s_[0] != b)) return false;
    s_.remove_prefix(1);
    return true;
  }
  // Returns '\0' at the end so callers can test the next character without a bounds check.
  char Peek() const { return s_.empty() ? '\0' : s_[0]; }
  bool Done() const { return s_.empty(); }

 private:
  std::string_view s_;
};

// The error for any text not in either accepted shape. It names the forms and does not repeat the
// input.
const char kForm[] = "want RFC 3339 with a zone (2026-12-15T09:00:00Z) or Unix seconds";

// The int64 nanosecond range runs from 1677 to 2262, so 2263-01-01 and 1677-01-01 fail here.
Result<std::int64_t> inRange(__int128 ns) {
  if (ns > std::numeric_limits<std::int64_t>::max() ||
      ns < std::numeric_limits<std::int64_t>::min())
    return {0, Status::Error("a time between 1678 and 2262")};
  return {static_cast<std::int64_t>(ns), Status()};
}

}  // namespace

Result<std::int64_t> ParseWallTime(std::string_view text) {
  if (!text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos) {
    // Thirteen or more digits are refused outright. At most twelve keeps secs times 1e9 well
    // within __int128 before inRange checks it, while still reaching past 2262.
    if (text.size() > 12) return {0, Status::Error("a time between 1678 and 2262")};
    __int128 secs = 0;
    for (char c : text) secs = secs * 10 + (c - '0');
    // "1797325200" gives 1797325200 * 1e9 ns, the same time as 2026-12-15T09:00:00Z.
    return inRange(secs * kSecond);
  }
  Cursor c(text);
  unsigned year, month, day, hour, minute, second;
  // The fields have fixed widths and short-circuit in order, so "2026-12-15T09:00Z" fails at the
  // missing second colon and "2026-12-15 09:00:00Z" fails at the space.
  if (!c.Digits(4, &year) || !c.Char('-') || !c.Digits(2, &month) || !c.Char('-') ||
      !c.Digits(2, &day) || !c.Either('T', 't') || !c.Digits(2, &hour) || !c.Char(':') ||
      !c.Digits(2, &minute) || !c.Char(':') || !c.Digits(2, &second))
    return {0, Status::Error(kForm)};
  std::int64_t fraction = 0;
  if (c.Char('.')) {
    int digits = 0;
    unsigned d;
    while (c.Peek() >= '0' && c.Peek() <= '9') {
      // A tenth digit raises the count past 9 and is refused rather than cut off.
      if (!c.Digits(1, &d) || ++digits > 9)
        return {0, Status::Error("at most nine digits of fraction")};
      fraction = fraction * 10 + d;
    }
    if (digits == 0) return {0, Status::Error(kForm)};
    // Scales to nanoseconds: ".5" reads 5 with one digit, then eight multiplications by ten give
    // 500,000,000.
    for (; digits < 9; ++digits) fraction *= 10;
  }
  std::int64_t offset = 0;  // seconds east of UTC
  if (!c.Either('Z', 'z')) {
    // The sign is read before Either consumes it. Anything but '+' or '-' is refused, and "+0100"
    // fails for lack of a colon.
    const char sign = c.Peek();
    unsigned oh, om;
    if (!c.Either('+', '-') || !c.Digits(2, &oh) || !c.Char(':') || !c.Digits(2, &om))
      return {0, Status::Error(kForm)};
    // The form alone would accept 99:99, so the offset's hours and minutes are bounded here.
    if (oh > 23 || om > 59) return {0, Status::Error("a zone offset of at most 23:59")};
    offset = (sign == '-' ? -1 : 1) * static_cast<std::int64_t>(oh * 3600 + om * 60);
  }
  // Trailing text such as a second "Z" is refused.
  if (!c.Done()) return {0, Status::Error(kForm)};
  // Field ranges are checked only after the whole form has parsed, so a malformed text always gets
  // kForm. Second 60 is accepted and counts 60 seconds, making 08:59:60Z equal to 09:00:00Z.
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 60)
    return {0, Status::Error("a date and time that exist")};
  const std::int64_t secs =
      daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  // A positive fraction on negative seconds still counts forward: 1969-12-31T23:59:59.999999999Z
  // is -1 s plus 999,999,999 ns, which is -1.
  return inRange(static_cast<__int128>(secs) * kSecond + fraction);
}

std::string WallTimeText(std::int64_t ns) {
  std::int64_t secs = ns / kSecond;
  std::int64_t rest = ns % kSecond;
  // Floor division: for ns = -1, secs 0 and rest -1 become secs -1 and rest 999,999,999.
  if (rest < 0) {
    rest += kSecond;
    --secs;
  }
  std::int64_t days = secs / 86400;
  std::int64_t inDay = secs % 86400;
  // For secs -1, inDay becomes 86,399 and days becomes -1, which gives 1969-12-31T23:59:59.
  if (inDay < 0) {
    inDay += 86400;
    --days;
  }
  std::int64_t y;
  unsigned m, d;
  civilFromDays(days, &y, &m, &d);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld.%06lldZ",
                static_cast<long long>(y), m, d, static_cast<long long>(inDay / 3600),
                static_cast<long long>(inDay / 60 % 60), static_cast<long long>(inDay % 60),
                static_cast<long long>(rest / 1000));
  return buf;
}

std::int64_t WallNs() {
  timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * kSecond + ts.tv_nsec;
}

}  // namespace searchbench
