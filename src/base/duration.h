// duration.h: the text form of a duration, as users see it in the result
// table and in histogram labels.
//
//   DurationText(1'500)          == "1.5µs"
//   DurationText(3'723'456'789'000) == "1h2m3.456789s"
#pragma once

#include <cstdint>
#include <string>

namespace searchbench {

// The text of a duration of ns nanoseconds: "0s" for zero; below one
// microsecond whole nanoseconds ("999ns"); below one millisecond microseconds
// ("250µs", micro sign U+00B5); below one second milliseconds ("3.699123ms");
// from one second on hours, minutes and seconds ("2.5s", "1m0s", "1h0m0s").
// Fractions are exact, never rounded, with trailing zeros dropped. A negative
// duration is "-" and the text of its magnitude. Exact for every int64,
// INT64_MIN included. Thread-safe; allocates only the result.
std::string DurationText(std::int64_t ns);

}  // namespace searchbench
