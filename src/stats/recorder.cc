#include "stats/recorder.h"

#include <algorithm>
#include <bit>
#include <memory>

namespace searchbench {

std::uint64_t* const LatencyRecorder::kNoPieces[LatencyRecorder::kPieces] = {};

namespace {

constexpr std::size_t kFirstCapacity = 16;

// Fibonacci hashing: consecutive latencies land far apart.
std::size_t slotOf(std::uint64_t key, int shift) {
  return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> shift);
}

}  // namespace

LatencyRecorder& LatencyRecorder::operator=(LatencyRecorder&& o) noexcept {
  if (this == &o) return *this;
  Clear();
  dir_ = o.dir_;
  pieces_ = dir_ ? dir_->pieces : kNoPieces;
  slots_ = o.slots_;
  capacity_ = o.capacity_;
  used_ = o.used_;
  shift_ = o.shift_;
  topCount_ = o.topCount_;
  o.pieces_ = kNoPieces;
  o.dir_ = nullptr;
  o.slots_ = nullptr;
  o.capacity_ = o.used_ = 0;
  o.shift_ = 64;
  o.topCount_ = 0;
  return *this;
}

void LatencyRecorder::Clear() {
  if (dir_) {
    for (std::uint64_t* p : dir_->pieces) delete[] p;
    delete dir_;
  }
  delete[] slots_;
  pieces_ = kNoPieces;
  dir_ = nullptr;
  slots_ = nullptr;
  capacity_ = used_ = 0;
  shift_ = 64;
  topCount_ = 0;
}

void LatencyRecorder::ensureDirectory() {
  if (dir_) return;
  dir_ = new Directory();
  pieces_ = dir_->pieces;
}

bool LatencyRecorder::addSlow(std::uint64_t us, std::uint64_t count) {
  if (count == 0) return false;
  if (us == kEmpty) {
    topCount_ += count;
    return false;
  }
  bool slow = false;
  if (us < kDenseLimit) {
    if (!dir_) {
      ensureDirectory();
      slow = true;
    }
    const std::size_t p = static_cast<std::size_t>(us >> kPieceBits);
    if (std::uint64_t* piece = dir_->pieces[p]) {  // only when called by Absorb
      piece[us & (kPiece - 1)] += count;
      return slow;
    }
    bool fresh = false;
    slow |= tableAdd(us, count, &fresh);
    if (fresh && ++dir_->hashed[p] >= kPromoteAt) {
      promote(p);
      slow = true;
    }
    return slow;
  }
  bool fresh = false;
  return tableAdd(us, count, &fresh);
}

void LatencyRecorder::tableInsert(Slot* slots, std::size_t mask, std::uint64_t key,
                                  std::uint64_t count) const {
  std::size_t i = slotOf(key, shift_);
  while (slots[i].key != kEmpty) i = (i + 1) & mask;
  slots[i] = Slot{key, count};
}

bool LatencyRecorder::tableAdd(std::uint64_t key, std::uint64_t count, bool* fresh) {
  if (capacity_ != 0) {
    const std::size_t mask = capacity_ - 1;
    for (std::size_t i = slotOf(key, shift_);; i = (i + 1) & mask) {
      if (slots_[i].key == key) {
        slots_[i].count += count;
        *fresh = false;
        return false;
      }
      if (slots_[i].key == kEmpty) {
        if ((used_ + 1) * 2 > capacity_) break;  // grow first
        slots_[i] = Slot{key, count};
        ++used_;
        *fresh = true;
        return false;
      }
    }
  }
  // A new table, or one twice the size, then the key; filling every slot
  // with kEmpty touches each of its pages now, not on the timed path later.
  const std::size_t cap = capacity_ ? capacity_ * 2 : kFirstCapacity;
  Slot* slots = new Slot[cap];
  std::fill(slots, slots + cap, Slot{kEmpty, 0});
  shift_ = 64 - std::countr_zero(cap);
  for (std::size_t i = 0; i < capacity_; ++i)
    if (slots_[i].key != kEmpty) tableInsert(slots, cap - 1, slots_[i].key, slots_[i].count);
  delete[] slots_;
  slots_ = slots;
  capacity_ = cap;
  tableInsert(slots_, cap - 1, key, count);
  ++used_;
  *fresh = true;
  return true;
}

void LatencyRecorder::promote(std::size_t p) {
  ensureDirectory();
  if (dir_->pieces[p]) return;
  std::unique_ptr<std::uint64_t[]> piece(new std::uint64_t[kPiece]());
  const std::uint64_t base = static_cast<std::uint64_t>(p) << kPieceBits;
  std::size_t moved = 0;
  for (std::size_t i = 0; i < capacity_; ++i) {
    const std::uint64_t k = slots_[i].key;
    if (k != kEmpty && k >= base && k - base < kPiece) {
      piece[k - base] += slots_[i].count;
      ++moved;
    }
  }
  if (moved > 0) {
    // Rebuild the table without the moved keys (linear probing cannot just
    // empty their slots).
    Slot* slots = new Slot[capacity_];
    std::fill(slots, slots + capacity_, Slot{kEmpty, 0});
    for (std::size_t i = 0; i < capacity_; ++i) {
      const std::uint64_t k = slots_[i].key;
      if (k != kEmpty && !(k >= base && k - base < kPiece))
        tableInsert(slots, capacity_ - 1, k, slots_[i].count);
    }
    delete[] slots_;
    slots_ = slots;
    used_ -= moved;
  }
  dir_->pieces[p] = piece.release();
  dir_->hashed[p] = 0;
}

void LatencyRecorder::Absorb(const LatencyRecorder& other) {
  if (&other == this) return;
  if (other.dir_) {
    for (std::size_t p = 0; p < kPieces; ++p) {
      const std::uint64_t* from = other.dir_->pieces[p];
      if (!from) continue;
      promote(p);
      std::uint64_t* to = dir_->pieces[p];
      for (std::uint64_t i = 0; i < kPiece; ++i) to[i] += from[i];
    }
  }
  for (std::size_t i = 0; i < other.capacity_; ++i)
    if (other.slots_[i].key != kEmpty) Add(other.slots_[i].key, other.slots_[i].count);
  topCount_ += other.topCount_;
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> LatencyRecorder::sortedSparse() const {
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
  if (dir_)
    for (const std::uint64_t* piece : dir_->pieces)
      if (piece)
        for (std::uint64_t i = 0; i < kPiece; ++i) n += piece[i];
  for (std::size_t i = 0; i < capacity_; ++i)
    if (slots_[i].key != kEmpty) n += slots_[i].count;
  return n;
}

std::size_t LatencyRecorder::Bytes() const {
  std::size_t b = sizeof(*this) + capacity_ * sizeof(Slot);
  if (dir_) {
    b += sizeof(Directory);
    for (const std::uint64_t* piece : dir_->pieces)
      if (piece) b += kPiece * sizeof(std::uint64_t);
  }
  return b;
}

}  // namespace searchbench
