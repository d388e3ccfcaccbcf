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

}  // namespace searchbench
