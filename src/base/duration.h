// duration.h: the text form of a duration, as users see it in the result
// table and in histogram labels, and its reading back from an option.
//
//   DurationText(1'500)          == "1.5µs"
//   DurationText(3'723'456'789'000) == "1h2m3.456789s"
//   ParseDuration("1.5ms").value == 1'500'000
//
// Thread-safe: no state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/status.h"

namespace searchbench {

// The text of a duration of ns nanoseconds: "0s" for zero; below one
// microsecond whole nanoseconds ("999ns"); below one millisecond microseconds
// ("250µs", micro sign U+00B5); below one second milliseconds ("3.699123ms");
// from one second on hours, minutes and seconds ("2.5s", "1m0s", "1h0m0s").
// Fractions are exact, never rounded, with trailing zeros dropped. A negative
// duration is "-" and the text of its magnitude. Exact for every int64,
// INT64_MIN included. Thread-safe; allocates only the result.
std::string DurationText(std::int64_t ns);

// The nanoseconds of a duration written as DurationText writes them, so
// ParseDuration(DurationText(ns)).value == ns for every int64: an optional
// "-", then one or more parts, each a decimal number with an optional
// fraction ("20", "1.5", ".5") and a unit: h, m, s, ms, us, µs (U+00B5; the
// Greek mu U+03BC too) or ns. Parts may come in any order and repeat, as in
// "1m30s" or "1h0m0.5s". No spaces, no exponent, no sign but the leading "-".
// Refused, with an error naming the text: an empty text, a number without a
// unit or a unit without a number, an unknown unit, a fraction finer than a
// nanosecond ("1.5ns"), and a total beyond the int64 range.
Result<std::int64_t> ParseDuration(std::string_view text);

}  // namespace searchbench
