#include "stats/recorder.h"

#include <algorithm>
#include <bit>
#include <memory>

namespace searchbench {

std::uint64_t* const LatencyRecorder::kNoPieces[LatencyRecorder::kFanOut] = {};

namespace {

constexpr std::size_t kFirstCapacity = 16;

// Fibonacci hashing: consecutive latencies land far apart.
std::size_t slotOf(std::uint64_t key, std::size_t capacity) {
  return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >>
                                  (64 - std::countr_zero(capacity)));
}

}  // namespace

LatencyRecorder& LatencyRecorder::operator=(LatencyRecorder&& o) noexcept {
  if (this == &o) return *this;
  Clear();
  fast_ = o.fast_;
  top_ = o.top_;
  slots_ = o.slots_;
  capacity_ = o.capacity_;
  used_ = o.used_;
  topCount_ = o.topCount_;
  o.fast_ = kNoPieces;
  o.top_ = nullptr;
  o.slots_ = nullptr;
  o.capacity_ = o.used_ = 0;
  o.topCount_ = 0;
  return *this;
}

void LatencyRecorder::Clear() {
  if (top_) {
    for (std::size_t d = 0; d < kFanOut; ++d) {
      if (!top_[d]) continue;
      for (std::uint64_t* p : top_[d]->pieces) delete[] p;
      delete top_[d];
    }
    delete[] top_;
  }
  delete[] slots_;
  fast_ = kNoPieces;
  top_ = nullptr;
  slots_ = nullptr;
  capacity_ = used_ = 0;
  topCount_ = 0;
}

std::uint64_t* LatencyRecorder::pieceOf(std::uint64_t us) const {
  if (us >= kPieceLimit || !top_) return nullptr;
  const Directory* dir = top_[us >> kPieceBits >> 8];
  return dir ? dir->pieces[(us >> kPieceBits) & (kFanOut - 1)] : nullptr;
}

bool LatencyRecorder::addSlow(std::uint64_t us, std::uint64_t count) {
  if (count == 0) return false;
  if (us == kEmpty) {
    topCount_ += count;
    return false;
  }
  if (std::uint64_t* piece = pieceOf(us)) {
    piece[us & (kPiece - 1)] += count;
    return false;
  }
  return tableAdd(us, count);
}

void LatencyRecorder::tableInsert(Slot* slots, std::size_t capacity, std::uint64_t key,
                                  std::uint64_t count) const {
  std::size_t i = slotOf(key, capacity);
  while (slots[i].key != kEmpty) i = (i + 1) & (capacity - 1);
  slots[i] = Slot{key, count};
}

std::size_t LatencyRecorder::tableFind(std::uint64_t key) const {
  if (capacity_ == 0) return capacity_;
  const std::size_t mask = capacity_ - 1;
  for (std::size_t i = slotOf(key, capacity_);; i = (i + 1) & mask) {
    if (slots_[i].key == key) return i;
    if (slots_[i].key == kEmpty) return capacity_;
  }
}

// Linear probing's deletion: the keys after the freed slot, up to the next
// empty one, move back into it when their home slot allows.
void LatencyRecorder::tableErase(std::size_t i) {
  const std::size_t mask = capacity_ - 1;
  for (std::size_t j = (i + 1) & mask; slots_[j].key != kEmpty; j = (j + 1) & mask) {
    const std::size_t home = slotOf(slots_[j].key, capacity_);
    const bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
    if (!stays) {
      slots_[i] = slots_[j];
      i = j;
    }
  }
  slots_[i] = Slot{kEmpty, 0};
  --used_;
}

bool LatencyRecorder::tableAdd(std::uint64_t key, std::uint64_t count) {
  if (capacity_ != 0) {
    const std::size_t mask = capacity_ - 1;
    for (std::size_t i = slotOf(key, capacity_);; i = (i + 1) & mask) {
      if (slots_[i].key == key) {
        slots_[i].count += count;
        return false;
      }
      if (slots_[i].key == kEmpty) {
        if ((used_ + 1) * 2 > capacity_) break;  // full: rebuild first
        slots_[i] = Slot{key, count};
        ++used_;
        return false;
      }
    }
  }
  rebuild();
  if (std::uint64_t* piece = pieceOf(key)) {
    piece[key & (kPiece - 1)] += count;
  } else {
    tableInsert(slots_, capacity_, key, count);
    ++used_;
  }
  return true;
}

std::uint64_t* LatencyRecorder::ensurePiece(std::size_t p) {
  const std::size_t d = p / kFanOut;
  if (!top_) top_ = new Directory* [kFanOut] {};
  if (!top_[d]) {
    top_[d] = new Directory();
    if (d == 0) fast_ = top_[0]->pieces;
  }
  std::uint64_t*& piece = top_[d]->pieces[p % kFanOut];
  if (piece) return piece;
  piece = new std::uint64_t[kPiece]();
  // The range's keys in the table, looked up one by one: a new piece costs
  // its range, not the table's size.
  if (used_ > 0) {
    const std::uint64_t base = static_cast<std::uint64_t>(p) << kPieceBits;
    for (std::uint64_t i = 0; i < kPiece; ++i) {
      const std::size_t at = tableFind(base + i);
      if (at == capacity_) continue;
      piece[i] = slots_[at].count;
      tableErase(at);
    }
  }
  return piece;
}

void LatencyRecorder::rebuild() {
  // The ranges with kPromoteAt keys or more, which get their pieces.
  std::vector<std::uint32_t> promoted;
  std::size_t moved = 0;
  if (used_ >= kPromoteAt) {
    std::vector<std::uint32_t> ranges;
    ranges.reserve(used_);
    for (std::size_t i = 0; i < capacity_; ++i)
      if (slots_[i].key != kEmpty && slots_[i].key < kPieceLimit)
        ranges.push_back(static_cast<std::uint32_t>(slots_[i].key >> kPieceBits));
    std::sort(ranges.begin(), ranges.end());
    for (std::size_t i = 0; i < ranges.size();) {
      std::size_t j = i;
      while (j < ranges.size() && ranges[j] == ranges[i]) ++j;
      if (j - i >= kPromoteAt) {
        promoted.push_back(ranges[i]);
        moved += j - i;
      }
      i = j;
    }
  }
  // Everything is allocated before anything changes, so that running out of
  // memory leaves the counts as they were (an empty directory is harmless).
  // The table gets room for what is left and one more key, at most a third
  // full, so that many keys come before the next rebuild (each rebuild
  // costs the table's size), and past its first size at least a sixth full.
  // Filling every slot with kEmpty touches each of its pages now, not on the
  // timed path.
  std::vector<std::unique_ptr<std::uint64_t[]>> pieces;
  pieces.reserve(promoted.size());
  if (!promoted.empty() && !top_) top_ = new Directory* [kFanOut] {};
  for (std::uint32_t p : promoted) {
    Directory*& dir = top_[p / kFanOut];
    if (!dir) {
      dir = new Directory();
      if (&dir == &top_[0]) fast_ = dir->pieces;
    }
    pieces.emplace_back(new std::uint64_t[kPiece]());
  }
  const std::size_t cap =
      std::max(kFirstCapacity, std::bit_ceil((used_ - moved + 1) * 3));
  std::unique_ptr<Slot[]> slots(new Slot[cap]);
  std::fill(slots.get(), slots.get() + cap, Slot{kEmpty, 0});
  // Then, with nothing left that can fail: the pieces in place, every key
  // into its piece or the new table.
  for (std::size_t i = 0; i < promoted.size(); ++i)
    top_[promoted[i] / kFanOut]->pieces[promoted[i] % kFanOut] = pieces[i].release();
  for (std::size_t i = 0; i < capacity_; ++i) {
    const Slot& s = slots_[i];
    if (s.key == kEmpty) continue;
    if (std::uint64_t* piece = pieceOf(s.key))
      piece[s.key & (kPiece - 1)] += s.count;
    else
      tableInsert(slots.get(), cap, s.key, s.count);
  }
  delete[] slots_;
  slots_ = slots.release();
  capacity_ = cap;
  used_ -= moved;
}

void LatencyRecorder::Absorb(const LatencyRecorder& other) {
  if (&other == this) return;
  if (other.top_) {
    for (std::size_t d = 0; d < kFanOut; ++d) {
      const Directory* dir = other.top_[d];
      if (!dir) continue;
      for (std::size_t p = 0; p < kFanOut; ++p) {
        const std::uint64_t* from = dir->pieces[p];
        if (!from) continue;
        std::uint64_t* to = ensurePiece(d * kFanOut + p);
        for (std::uint64_t i = 0; i < kPiece; ++i) to[i] += from[i];
      }
    }
  }
  for (std::size_t i = 0; i < other.capacity_; ++i)
    if (other.slots_[i].key != kEmpty) Add(other.slots_[i].key, other.slots_[i].count);
  topCount_ += other.topCount_;
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> LatencyRecorder::sortedTable() const {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  out.reserve(used_ + (topCount_ ? 1 : 0));
  for (std::size_t i = 0; i < capacity_; ++i)
    if (slots_[i].key != kEmpty && slots_[i].count != 0)
      out.emplace_back(slots_[i].key, slots_[i].count);
  std::sort(out.begin(), out.end());
  if (topCount_) out.emplace_back(kEmpty, topCount_);
  return out;
}

LatencyHistogram LatencyRecorder::Histogram() const {
  LatencyHistogram h;
  ForEach([&](std::uint64_t us, std::uint64_t count) { h.emplace_back(us, count); });
  return h;
}

std::uint64_t LatencyRecorder::Count() const {
  std::uint64_t n = topCount_;
  ForEach([&](std::uint64_t us, std::uint64_t count) {
    if (us != kEmpty) n += count;
  });
  return n;
}

std::size_t LatencyRecorder::Bytes() const {
  std::size_t b = sizeof(*this) + capacity_ * sizeof(Slot);
  if (top_) {
    b += kFanOut * sizeof(Directory*);
    for (std::size_t d = 0; d < kFanOut; ++d) {
      if (!top_[d]) continue;
      b += sizeof(Directory);
      for (const std::uint64_t* piece : top_[d]->pieces)
        if (piece) b += kPiece * sizeof(std::uint64_t);
    }
  }
  return b;
}

}  // namespace searchbench
