#include "base/duration.h"

namespace searchbench {

namespace {

// Writes the decimal digits of v ending just before *end, moving *end back.
void putInt(char** end, std::uint64_t v) {
  do {
    *--*end = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
}

// Writes the prec lowest decimal digits of v as a fraction, ".ddd" with the
// trailing zeros (and the point, when nothing is left) dropped, ending just
// before *end. Returns v with those digits removed.
std::uint64_t putFrac(char** end, std::uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const char digit = static_cast<char>('0' + v % 10);
    print = print || digit != '0';
    if (print) *--*end = digit;
    v /= 10;
  }
  if (print) *--*end = '.';
  return v;
}

}  // namespace

std::string DurationText(std::int64_t ns) {
  if (ns == 0) return "0s";
  // The magnitude in unsigned arithmetic, so INT64_MIN has one too.
  const bool neg = ns < 0;
  std::uint64_t u = static_cast<std::uint64_t>(ns);
  if (neg) u = 0 - u;

  // Longest text: "-2562047h47m16.854775808s", 25 bytes.
  char buf[40];
  char* end = buf + sizeof buf;
  char* const stop = end;
  if (u < 1'000'000'000) {
    *--end = 's';
    int prec;
    if (u < 1'000) {
      prec = 0;
      *--end = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      *--end = '\xb5';  // U+00B5 MICRO SIGN in UTF-8: C2 B5
      *--end = '\xc2';
    } else {
      prec = 6;
      *--end = 'm';
    }
    u = putFrac(&end, u, prec);
    putInt(&end, u);
  } else {
    *--end = 's';
    u = putFrac(&end, u, 9);
    putInt(&end, u % 60);
    u /= 60;
    if (u > 0) {
      *--end = 'm';
      putInt(&end, u % 60);
      u /= 60;
      if (u > 0) {
        *--end = 'h';
        putInt(&end, u);
      }
    }
  }
  if (neg) *--end = '-';
  return std::string(end, stop);
}

namespace {

// Nanoseconds in one unit, or 0 for a unit that is not one.
std::uint64_t unitNs(std::string_view unit) {
  if (unit == "ns") return 1;
  if (unit == "us" || unit == "\xc2\xb5s" || unit == "\xce\xbcs") return 1'000;
  if (unit == "ms") return 1'000'000;
  if (unit == "s") return 1'000'000'000;
  if (unit == "m") return 60'000'000'000;
  if (unit == "h") return 3'600'000'000'000;
  return 0;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Result<std::int64_t> ParseDuration(std::string_view text) {
  const auto fail = [&](const std::string& why) {
    return Result<std::int64_t>{
        0, Status::Error("invalid duration \"" + std::string(text) + "\": " + why)};
  };
  std::string_view s = text;
  const bool neg = !s.empty() && s[0] == '-';
  if (neg) s.remove_prefix(1);
  if (s.empty()) return fail("empty");
  // The magnitude, in unsigned arithmetic so that INT64_MIN has one.
  const std::uint64_t limit = neg ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  std::uint64_t total = 0;
  while (!s.empty()) {
    std::size_t i = 0;
    std::uint64_t whole = 0;
    bool big = false;  // the whole part alone is beyond the range
    while (i < s.size() && isDigit(s[i])) {
      const std::uint64_t d = static_cast<std::uint64_t>(s[i] - '0');
      if (whole > (limit - d) / 10)
        big = true;
      else
        whole = whole * 10 + d;
      ++i;
    }
    const std::size_t wholeDigits = i;
    std::string_view frac;
    if (i < s.size() && s[i] == '.') {
      const std::size_t from = ++i;
      while (i < s.size() && isDigit(s[i])) ++i;
      frac = s.substr(from, i - from);
    }
    if (wholeDigits == 0 && frac.empty())
      return fail("expected a number at \"" + std::string(s) + "\"");
    const std::size_t unitStart = i;
    while (i < s.size() && !isDigit(s[i]) && s[i] != '.') ++i;
    const std::string_view unit = s.substr(unitStart, i - unitStart);
    if (unit.empty()) return fail("missing unit after " + std::string(s.substr(0, unitStart)));
    const std::uint64_t per = unitNs(unit);
    if (per == 0) return fail("unknown unit \"" + std::string(unit) + "\"");
    if (big || whole > limit / per) return fail("out of range");
    std::uint64_t part = whole * per;
    // Each fraction digit is worth a tenth of the one before; once that is
    // no longer a whole number of nanoseconds, only zeros may follow.
    std::uint64_t scale = per;
    for (const char c : frac) {
      const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
      if (scale % 10 != 0) {
        if (d != 0) return fail("finer than a nanosecond");
        continue;
      }
      scale /= 10;
      part += d * scale;  // the fraction stays below per: no overflow, as limit + per < 2^64
    }
    if (part > limit - total) return fail("out of range");
    total += part;
    s.remove_prefix(i);
  }
  if (neg) return {static_cast<std::int64_t>(0 - total), Status()};
  return {static_cast<std::int64_t>(total), Status()};
}

}  // namespace searchbench
