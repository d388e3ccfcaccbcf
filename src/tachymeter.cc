/*
 * Builds the fixed ring store and writes each sample to the slot its atomic call number picks.
 */
#include "tachymeter.h"

std::unique_ptr<Tachymeter> Tachymeter::New(const Config& c) {
  std::unique_ptr<Tachymeter> t(new Tachymeter);
  t->Size = c.Size > 0 ? static_cast<std::uint64_t>(c.Size) : 0;
  t->Times.v.assign(t->Size, 0);
  std::int64_t hSize = c.HBins;
  if (hSize <= 0) hSize = 10;
  t->HBins = hSize;
  return t;
}

void Tachymeter::AddTime(std::int64_t t) {
  const std::uint64_t c = Count.fetch_add(1, std::memory_order_relaxed) + 1;
  if (Size == 0) return;  // nowhere to keep it
  // Call 5 on Size 4 writes slot 0.
  Times.v[(c - 1) % Size] = t;
}
