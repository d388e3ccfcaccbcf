/*
 * Builds an empty store, reserving room for Config's Size samples when Size is positive.
 */
#include "stats/tachymeter.h"

namespace searchbench {

std::unique_ptr<Tachymeter> Tachymeter::New(const Config& c) {
  std::unique_ptr<Tachymeter> t(new Tachymeter);
  if (c.Size > 0) t->Times.reserve(static_cast<std::size_t>(c.Size));
  return t;
}

}  // namespace searchbench
