// recorder.h: one worker's latencies as a count per whole microsecond.
//
// A LatencyRecorder stands for the list of latencies a worker took, in
// whole microseconds, without their order: a count per distinct value, so
// its size follows the number of distinct latencies (bounded by their
// range), not the number of calls. Merged after the join, the recorders of
// a run give its LatencyHistogram and, through HistogramMetrics
// (histogram.h), exactly the figures Calc gives on the list.
//
//   LatencyRecorder rec;                          // one per worker, 48 bytes
//   ... in the worker's loop, after each call:
//   if (rec.Record(us)) t0 = monoNs();            // it allocated: read the clock again
//   ... in the driver, after the join:
//   LatencyRecorder all;
//   for (auto& w : workers) { all.Absorb(w.rec); w.rec.Clear(); }
//   Metrics m = HistogramMetrics(all.Histogram());
//
// Per worker or per run. Recorded per worker, a run's distinct latencies
// cost once for every worker that saw them: nothing to fear where
// latencies are dense (a worker around 300 µs holds about 30 KiB however
// long it runs), but a slow server with many workers spreads each one's
// latencies thinly over a wide range: 30 workers of 200,000 calls around
// 150 ms hold 108 MiB in per-worker recorders, 46 MiB as lists, and 7 MiB in
// one recorder for the run. SecondFolder (second_log.h) records into one
// recorder per run on the driver's thread, the workers only appending.
//
// Layout. A latency counts either in a piece, kPiece counters for kPiece
// consecutive microseconds, or in a small open-addressing hash table. Pieces
// cover 0 to kPieceLimit (16.8 s) through a two-level directory of 256
// directories of 256 pieces; the first directory's pieces, 0 to kFastLimit
// (65.536 ms), are what the timed path reads: one comparison, two loads and
// an increment. Every latency starts in the table; when the table fills,
// each range of a piece that holds kPromoteAt distinct latencies or more
// gets its piece and leaves the table, so a range with a few scattered
// values never costs a whole piece, and the latencies a worker sees often
// are counted in pieces after its first few dozen calls. Beyond kPieceLimit
// the table alone counts.
//
// Memory: an empty recorder is sizeof(LatencyRecorder) (48 bytes) and
// allocates nothing; one with a few latencies adds a table of 256 bytes
// (512 from 9 distinct ones). In general: a table entry is 16 bytes and the
// table at least a sixth full (96 bytes a latency it holds); a piece of
// 2 KiB held at least kPromoteAt = 16 latencies when it was made (128 bytes
// each), and a directory of 2 KiB at least one piece (128 more); plus 2 KiB
// for the top of the directory once any piece exists. So at most 2 KiB +
// 256 bytes per distinct latency, however scattered, and about 8 bytes per
// distinct latency where they are dense, whatever the number of calls;
// Bytes() tells the figure. Counts are unsigned 64-bit.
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
  static constexpr std::size_t kFanOut = 256;  // pieces a directory, directories in all
  static constexpr std::uint64_t kFastLimit = kPiece * kFanOut;      // 65,536 µs
  static constexpr std::uint64_t kPieceLimit = kFastLimit * kFanOut;  // 16,777,216 µs
  static constexpr unsigned kPromoteAt = 16;  // distinct values that earn a piece

  LatencyRecorder() = default;
  ~LatencyRecorder() { Clear(); }
  LatencyRecorder(LatencyRecorder&& o) noexcept { *this = std::move(o); }
  LatencyRecorder& operator=(LatencyRecorder&& o) noexcept;
  LatencyRecorder(const LatencyRecorder&) = delete;
  LatencyRecorder& operator=(const LatencyRecorder&) = delete;

  // Counts one latency of us microseconds. True when the call may have been
  // slow: it allocated (a table, a larger one, pieces) and so may have
  // touched fresh pages; a caller timing across it reads its clock again.
  // Throws std::bad_alloc when memory runs out.
  bool Record(std::uint64_t us) {
    if (us < kFastLimit) [[likely]] {
      std::uint64_t* piece = fast_[us >> kPieceBits];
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
    if (us < kFastLimit) {
      std::uint64_t* piece = fast_[us >> kPieceBits];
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
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> sparse = sortedTable();
    std::size_t j = 0;
    if (top_) {
      for (std::size_t d = 0; d < kFanOut; ++d) {
        const Directory* dir = top_[d];
        if (!dir) continue;
        for (std::size_t p = 0; p < kFanOut; ++p) {
          const std::uint64_t* piece = dir->pieces[p];
          if (!piece) continue;
          const std::uint64_t base = (d * kFanOut + p) << kPieceBits;
          for (; j < sparse.size() && sparse[j].first < base; ++j)
            f(sparse[j].first, sparse[j].second);
          for (std::uint64_t i = 0; i < kPiece; ++i)
            if (piece[i] != 0) f(base + i, piece[i]);
        }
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
    std::uint64_t* pieces[kFanOut] = {};
  };
  struct Slot {
    std::uint64_t key;  // kEmpty: free
    std::uint64_t count;
  };
  static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};
  // The fast pieces of a recorder without them: all null, never written.
  static std::uint64_t* const kNoPieces[kFanOut];

  bool addSlow(std::uint64_t us, std::uint64_t count);
  // The piece counting us, or null.
  std::uint64_t* pieceOf(std::uint64_t us) const;
  // Adds count to key in the table. True when the table was allocated or
  // rebuilt (pieces may have been made).
  bool tableAdd(std::uint64_t key, std::uint64_t count);
  void tableInsert(Slot* slots, std::size_t capacity, std::uint64_t key,
                   std::uint64_t count) const;
  std::size_t tableFind(std::uint64_t key) const;  // capacity_ when absent
  void tableErase(std::size_t slot);
  // The table is full: gives a piece to every range with kPromoteAt keys or
  // more, then resizes the table for what is left and one more key.
  void rebuild();
  // Piece number p (us >> kPieceBits), made if it is not there; the table's
  // counts of its range move into it.
  std::uint64_t* ensurePiece(std::size_t p);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> sortedTable() const;

  std::uint64_t* const* fast_ = kNoPieces;  // top_[0]->pieces, or kNoPieces
  Directory** top_ = nullptr;               // kFanOut directories, or null
  Slot* slots_ = nullptr;
  std::size_t capacity_ = 0;  // slots, a power of two, or 0
  std::size_t used_ = 0;      // keys in the table
  std::uint64_t topCount_ = 0;  // latencies of kEmpty microseconds, which the table cannot key
};

}  // namespace searchbench
