// recorder.h: one worker's latencies as a count per whole microsecond.
//
// A LatencyRecorder stands for the list of latencies a worker took, in
// whole microseconds, without their order: a count per distinct value, so
// its size follows the number of distinct latencies (bounded by their
// range), not the number of calls. Merged after the join, the recorders of
// a run give its LatencyHistogram and, through HistogramMetrics
// (histogram.h), exactly the figures Calc gives on the list.
//
//   LatencyRecorder rec;                          // one per worker, a few words
//   ... in the worker's loop, after each call:
//   if (rec.Record(us)) t0 = monoNs();            // it allocated: read the clock again
//   ... in the driver, after the join:
//   LatencyRecorder all;
//   for (auto& w : workers) { all.Absorb(w.rec); w.rec.Clear(); }
//   Metrics m = HistogramMetrics(all.Histogram());
//
// Layout. Latencies below kDenseLimit (65.536 ms) live in pieces of kPiece
// counters, one piece per kPiece consecutive microseconds, found through a
// directory of kPieces pointers; the timed path is one comparison, two loads
// and an increment. Until a piece's range has shown kPromoteAt distinct
// latencies, and for every latency from kDenseLimit up, the counts live in
// a small open-addressing hash table instead, so a range with a few
// scattered values does not cost a whole piece. The directory is allocated
// at the first latency below kDenseLimit, the table at the first value it
// takes.
//
// Memory: an empty recorder is sizeof(LatencyRecorder) (56 bytes) and
// allocates nothing. One with a few latencies: the directory (2.3 KiB) and a
// 256-byte table. In general at most 2.3 KiB + 128 bytes per distinct latency
// (a piece of 2 KiB holds at least 16 of them; a table entry of 16 bytes is
// at most a quarter full after it doubles, 64 bytes), whatever the number of
// calls; Bytes() tells the figure. Counts are unsigned 64-bit.
//
// Thread rules: one thread at a time. A worker records into its own
// recorder; the driver reads or absorbs it after the join.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "stats/histogram.h"

namespace searchbench {

class LatencyRecorder {
 public:
  static constexpr int kPieceBits = 8;
  static constexpr std::uint64_t kPiece = std::uint64_t{1} << kPieceBits;  // counters a piece
  static constexpr std::uint64_t kDenseLimit = std::uint64_t{1} << 16;     // µs
  static constexpr std::size_t kPieces = kDenseLimit / kPiece;
  static constexpr unsigned kPromoteAt = 16;  // distinct values that earn a piece

  LatencyRecorder() = default;
  ~LatencyRecorder() { Clear(); }
  LatencyRecorder(LatencyRecorder&& o) noexcept { *this = std::move(o); }
  LatencyRecorder& operator=(LatencyRecorder&& o) noexcept;
  LatencyRecorder(const LatencyRecorder&) = delete;
  LatencyRecorder& operator=(const LatencyRecorder&) = delete;

  // Counts one latency of us microseconds. True when the call may have been
  // slow: it allocated (a directory, a piece, a table, or a larger table) and
  // so may have touched fresh pages; a caller timing across it reads its
  // clock again, as after LatencyList::Append. Throws std::bad_alloc when
  // memory runs out.
  bool Record(std::uint64_t us) {
    if (us < kDenseLimit) [[likely]] {
      std::uint64_t* piece = pieces_[us >> kPieceBits];
      if (piece != nullptr) [[likely]] {
        ++piece[us & (kPiece - 1)];
        return false;
      }
    }
    return addSlow(us, 1);
  }

  // Counts count latencies of us microseconds at once; the same result as
  // count calls of Record. The same flag.
  bool Add(std::uint64_t us, std::uint64_t count) {
    if (count == 0) return false;
    if (us < kDenseLimit) {
      std::uint64_t* piece = pieces_[us >> kPieceBits];
      if (piece != nullptr) {
        piece[us & (kPiece - 1)] += count;
        return false;
      }
    }
    return addSlow(us, count);
  }

  // Adds every count of other to this one (other is left as it is).
  void Absorb(const LatencyRecorder& other);

  // Calls f(us, count) for every latency counted, ascending by us; every
  // count at least 1.
  template <class F>
  void ForEach(F&& f) const {
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> sparse = sortedSparse();
    std::size_t j = 0;
    if (dir_) {
      for (std::size_t p = 0; p < kPieces; ++p) {
        const std::uint64_t* piece = dir_->pieces[p];
        if (!piece) continue;
        const std::uint64_t base = p << kPieceBits;
        for (; j < sparse.size() && sparse[j].first < base; ++j) f(sparse[j].first, sparse[j].second);
        for (std::uint64_t i = 0; i < kPiece; ++i)
          if (piece[i] != 0) f(base + i, piece[i]);
      }
    }
    for (; j < sparse.size(); ++j) f(sparse[j].first, sparse[j].second);
  }

  // The recorder's counts as a histogram.
  LatencyHistogram Histogram() const;

  // Latencies counted (the sum of the counts).
  std::uint64_t Count() const;
  // Heap bytes held, and the object itself.
  std::size_t Bytes() const;
  // Forgets every count and frees every allocation.
  void Clear();

 private:
  struct Directory {
    std::uint64_t* pieces[kPieces] = {};
    std::uint8_t hashed[kPieces] = {};  // distinct values of a piece's range in the table
  };
  struct Slot {
    std::uint64_t key;  // kEmpty: free
    std::uint64_t count;
  };
  static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};
  // Pointers of a recorder without a directory: all null, never written.
  static std::uint64_t* const kNoPieces[kPieces];

  bool addSlow(std::uint64_t us, std::uint64_t count);
  // Adds count to key in the table; *fresh tells whether key was new. True
  // when the table was allocated or grown.
  bool tableAdd(std::uint64_t key, std::uint64_t count, bool* fresh);
  void tableInsert(Slot* slots, std::size_t mask, std::uint64_t key, std::uint64_t count) const;
  // Gives piece p its counters, moving its range's counts out of the table.
  void promote(std::size_t p);
  void ensureDirectory();
  std::vector<std::pair<std::uint64_t, std::uint64_t>> sortedSparse() const;

  std::uint64_t* const* pieces_ = kNoPieces;  // dir_->pieces, or kNoPieces
  Directory* dir_ = nullptr;
  Slot* slots_ = nullptr;
  std::size_t capacity_ = 0;  // slots, a power of two, or 0
  std::size_t used_ = 0;      // keys in the table
  int shift_ = 64;            // 64 - log2(capacity_)
  std::uint64_t topCount_ = 0;  // latencies of kEmpty microseconds, which the table cannot key
};

}  // namespace searchbench
