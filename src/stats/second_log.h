// second_log.h: a run's timeline, and its figures per tag, built while the
// run goes, in memory that does not grow with the run's length.
//
// Each worker logs every recorded call into its SecondLog under the
// wall-clock second in which the call started: the latency (two of them at
// a target rate: response and service time) and, when the run keeps tags,
// the call's tag. A second's entries are kept only while the second is open.
// A SecondFolder, called now and then from a thread of the driver's (never a
// worker's), folds every second that no worker can add to any more: the
// entries of all workers for that second become one TimelineSecond (ops,
// p50, p99, max by SummarizeSecond, results.h), the tagged latencies go
// into one LatencyRecorder per tag for the run, and (if asked) every
// latency into one recorder per column for the run, and the entries are
// freed. After the join, Finish folds the rest.
//
// Counted this way, the run's histogram costs its distinct latencies once,
// not once a worker: with many workers each seeing latencies spread over a
// wide range (a slow server, -c in the thousands), per-worker recorders
// would each hold most of the range, while the folder's holds it once.
//
//   SecondFolder folder(workers, wallClockOffset(),
//                       {.columns = 1, .tagCount = tags, .histograms = true});
//   // worker k:
//   SecondLog& log = folder.Worker(k);
//   for (;;) {
//     if (log.Note(t0)) t0 = monoNs();       // before the call; slow once a second
//     ... call ...
//     if (log.Add(us, tag)) t1 = monoNs();   // or Add(responseUs, serviceUs, tag)
//   }
//   log.Close();                              // when the worker's loop ends
//   // the driver, while it waits for the workers (for example every 250 ms):
//   folder.Fold();
//   // after the join:
//   folder.Finish();
//   Metrics m = HistogramMetrics(folder.Latencies(0).Histogram());
//   row.timeline = folder.Timeline(0);        // column 1: the service times
//   row.byTag = folder.ByTag(0);
//
// A second is complete when every worker has begun a call in a later second
// or closed its log: a worker's calls follow one another, so none of its
// later calls can have started in it. Until a worker notes its first second
// nothing is folded.
//
// Memory. The timeline keeps one TimelineSecond (64 bytes) per second of the
// run and column, whatever the number of workers; tags and columns cost one
// recorder each (recorder.h: by distinct latencies, not by calls). The
// entries of open seconds cost 8 bytes a word (one word a latency, one for
// the tag) and are held from the oldest second a worker is still in until
// the next Fold: in a closed loop, the calls of (the longest call in flight
// + the time between folds + 1 s); at a target rate, a worker waiting for
// its next slot stays in the second of its last call, so add about
// concurrency / rate seconds. A worker that never returns from a call holds
// every later second until it does. A worker's own cost is its log (128
// bytes) and the second it is in: a 48-byte segment and a first block of
// 256 bytes, grown as the second fills (to about what the last second held).
//
// Exactness: a second's figures are SummarizeSecond's on the latencies of
// every call that started in it, whichever worker made it, and every second
// from the first noted to the last noted is there, an empty one too. The
// recorders count every latency folded: their histograms hold exactly the
// latencies logged but their order.
//
// Thread rules: SecondLog: Note, Add and Close from its worker only, no lock
// and no shared counter (a new second publishes the old one with one
// release store to the worker's own log). SecondFolder: Fold from one thread
// at a time, while the workers run; Finish, Timeline and ByTag after every
// log is closed and the workers joined; the folder outlives the workers.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "stats/recorder.h"
#include "stats/results.h"

namespace searchbench {

class SecondFolder;

class alignas(64) SecondLog {
 public:
  SecondLog(const SecondLog&) = delete;
  SecondLog& operator=(const SecondLog&) = delete;
  ~SecondLog();

  // A call that starts at monotonic time monoNs will be logged next. True
  // when that entered a new wall-clock second (the last one published, a new
  // one allocated): a caller timing across it reads its clock again.
  bool Note(std::int64_t monoNs) { return monoNs >= nextSecondNs_ ? enter(monoNs) : false; }

  // The call noted last: its latency and tag (with a folder of one column;
  // the tag is dropped when the folder keeps no tags). True when a block was
  // allocated.
  bool Add(std::uint64_t us, std::uint64_t tag = 0) {
    if (end_ - next_ < 3) [[unlikely]] return grow(us, tag, 0);
    next_[0] = us;
    if (stride_ > 1) next_[1] = tag;
    next_ += stride_;
    return false;
  }
  // The same with a folder of two columns: response and service time.
  bool Add(std::uint64_t responseUs, std::uint64_t serviceUs, std::uint64_t tag) {
    if (end_ - next_ < 3) [[unlikely]] return grow(responseUs, serviceUs, tag);
    next_[0] = responseUs;
    next_[1] = serviceUs;
    next_[2] = tag;  // room for it either way; counted only with tags
    next_ += stride_;
    return false;
  }

  // The worker logs no more: publishes the second it is in. Entries added
  // before any Note count in the first second noted; with no Note at all
  // they are dropped (no second to place them in).
  void Close();

 private:
  friend class SecondFolder;
  struct Block;
  struct Segment;

  SecondLog(std::int64_t wallOffsetNs, unsigned stride, Segment* dummy);

  // The entry's words after room was made (a block always has room for 3).
  void put(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
    next_[0] = a;
    next_[1] = b;
    next_[2] = c;
    next_ += stride_;
  }
  bool enter(std::int64_t monoNs);
  bool grow(std::uint64_t a, std::uint64_t b, std::uint64_t c);
  void seal();  // sets the open block's length
  void publish(Segment* s);

  // The worker's own state.
  std::int64_t offset_;  // wall-clock minus monotonic, ns
  std::int64_t nextSecondNs_ = std::numeric_limits<std::int64_t>::min();
  std::uint64_t* next_ = nullptr;  // in the open block: 3 words of room at least
  std::uint64_t* end_ = nullptr;
  unsigned stride_;
  std::size_t lastWords_ = 0;  // words of the last second published
  Segment* open_ = nullptr;    // the second the worker is in
  Segment* tail_;              // the last segment published
  // What the folder reads.
  static constexpr std::int64_t kNotStarted = std::numeric_limits<std::int64_t>::min();
  std::atomic<std::int64_t> openSecond_{kNotStarted};
  std::atomic<bool> closed_{false};
};

class SecondFolder {
 public:
  struct Shape {
    unsigned columns = 1;        // 1, or 2 for response and service times
    std::uint64_t tagCount = 0;  // 0: no tags; else tags 0..tagCount-1 (others are dropped)
    bool timeline = true;        // keep a TimelineSecond per second
    bool histograms = false;     // count every latency in a recorder per column
    // With two columns: also count column 0 minus column 1 of every entry
    // (0 where column 1 is the larger) in a recorder: at a target rate,
    // response minus service time, how late each call was sent (to 1 µs).
    bool lateness = false;
  };
  SecondFolder(std::size_t workers, std::int64_t wallOffsetNs, Shape shape);
  ~SecondFolder();
  SecondFolder(const SecondFolder&) = delete;
  SecondFolder& operator=(const SecondFolder&) = delete;

  SecondLog& Worker(std::size_t k) { return *logs_[k]; }

  // Folds every complete second. Returns the number of seconds folded.
  std::size_t Fold();
  // Folds all that is left; every log must be closed.
  void Finish();

  // One entry per second from the first noted to the last folded.
  const std::vector<TimelineSecond>& Timeline(unsigned column = 0) const {
    return timelines_[column];
  }
  // Tag t's figures at [t] (text empty), from every latency folded with it.
  std::vector<QueryResult> ByTag(unsigned column = 0) const;
  // Every latency folded with tag t (below Shape::tagCount), for figures
  // over several tags (MergeHistograms, then HistogramMetrics).
  LatencyHistogram TagHistogram(std::uint64_t tag, unsigned column = 0) const {
    return tags_[column][tag].Histogram();
  }
  // With Shape::histograms: every latency folded, for the run's figures
  // (HistogramMetrics(Latencies(c).Histogram())); empty otherwise.
  const LatencyRecorder& Latencies(unsigned column = 0) const { return all_[column]; }
  // With Shape::lateness: every entry's column 0 minus column 1; empty
  // otherwise.
  const LatencyRecorder& Lateness() const { return late_; }
  // Entries waiting in published seconds (words), for tests of the bound.
  std::size_t HeldWords() const;

 private:
  std::size_t foldBelow(std::int64_t limit);

  Shape shape_;
  unsigned stride_;
  std::vector<std::unique_ptr<SecondLog>> logs_;
  std::vector<SecondLog::Segment*> heads_;  // per log: the last segment consumed
  bool started_ = false;
  std::int64_t nextSecond_ = 0;  // the next second to emit
  std::vector<TimelineSecond> timelines_[2];
  std::vector<LatencyRecorder> tags_[2];
  LatencyRecorder all_[2];
  LatencyRecorder late_;
  std::vector<std::uint64_t> scratch_[2];
};

}  // namespace searchbench
