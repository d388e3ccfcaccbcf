// walltime.h: wall-clock times as users write them and as results files
// hold them, in nanoseconds since the Unix epoch.
//
//   ParseWallTime("2026-12-15T09:00:00Z").value      == 1'797'325'200'000'000'000
//   ParseWallTime("2026-12-15T10:00:00+01:00").value == the same
//   ParseWallTime("1797325200").value                == the same
//   WallTimeText(1'797'325'200'000'012'345)          == "2026-12-15T09:00:00.000012Z"
//   WallNs()                                         // now
//
// Values only: any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/status.h"

namespace searchbench {

// Reads a time: RFC 3339 with a zone ("2026-12-15T09:00:00Z", with a
// fraction of up to nine digits, "z" and "t" in either case, or an offset
// "+01:00" / "-05:30" for Z), or Unix seconds (digits only). Refused, with
// an error that does not repeat the text: any other form, a field out of its
// range (month 13, February 30, hour 24, offset beyond 23:59; second 60 is a
// leap second and reads as the next minute's 0), and a time outside the
// range of 64-bit nanoseconds (before 1678 or after 2262).
Result<std::int64_t> ParseWallTime(std::string_view text);

// RFC 3339 in UTC to the microsecond, always six digits of fraction: the
// time rounded down to its microsecond.
std::string WallTimeText(std::int64_t ns);

// The wall clock (CLOCK_REALTIME) now.
std::int64_t WallNs();

}  // namespace searchbench
