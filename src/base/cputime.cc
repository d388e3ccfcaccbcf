/*
 * Converts getrusage(RUSAGE_SELF) user and system times from timeval to seconds, and returns a
 * zero CpuTime when the call fails.
 */
#include "base/cputime.h"

#include <sys/resource.h>

namespace searchbench {

namespace {

double seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

}  // namespace

CpuTime ProcessCpuTime() {
  rusage u{};
  if (::getrusage(RUSAGE_SELF, &u) != 0) return {};
  return {seconds(u.ru_utime), seconds(u.ru_stime)};
}

}  // namespace searchbench
