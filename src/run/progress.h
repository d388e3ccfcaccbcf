// progress.h: the live status line of a run or a load on a terminal.
//
// While a run goes, each worker publishes what it has done in a Gauge of its
// own: the number of calls, the time of its last reply and a coarse latency
// histogram, with plain relaxed stores (one writer per gauge, no lock, a few
// nanoseconds a call). A Progress owns one thread that reads the gauges about
// four times a second and redraws one status line through SetStatusLine
// (log.h), which shows it only when standard error is a terminal; log lines
// and tables erase it before they are written.
//
//   progress::Side side("search", concurrency, {.plannedOps = maxCount});
//   progress::Progress shown({&side});   // starts drawing at once
//   ... worker k calls side.Worker(k).Record(us, replyNs) after each call ...
//   // ~Progress stops drawing and erases the line.
//
// Thread rules: Gauge::Record only from its own worker; everything else of a
// Side is fixed before the Progress starts. Progress is made and destroyed
// on one thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace searchbench {

namespace progress {

// Latencies in whole microseconds fall into log-linear buckets: below 16 one
// bucket each, then eight buckets an octave, up to 2^36 µs (19 hours); a
// bucket's upper bound is at most 12.5 % above any latency in it.
inline constexpr int kBuckets = 16 + 8 * 33;
int BucketOf(std::uint64_t us);
// The largest latency that falls into bucket b.
std::uint64_t BucketTop(int b);

// What one worker publishes. Written by that worker alone, read at any time
// by the status thread (a read may see one bucket a call ahead of another;
// the line is a glance, not the result).
class alignas(64) Gauge {
 public:
  // One finished call: its latency and the monotonic time of its reply.
  void Record(std::uint64_t us, std::int64_t replyNs) {
    bump(buckets_[static_cast<std::size_t>(BucketOf(us))]);
    bump(ops_);
    lastReplyNs_.store(replyNs, std::memory_order_relaxed);
  }
  std::uint64_t Ops() const { return ops_.load(std::memory_order_relaxed); }
  std::int64_t LastReplyNs() const { return lastReplyNs_.load(std::memory_order_relaxed); }
  std::uint64_t Bucket(int b) const {
    return buckets_[static_cast<std::size_t>(b)].load(std::memory_order_relaxed);
  }

 private:
  // One writer: a load and a store, no locked instruction.
  template <class T>
  static void bump(std::atomic<T>& c) {
    c.store(c.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }

  std::atomic<std::uint64_t> ops_{0};
  std::atomic<std::int64_t> lastReplyNs_{0};
  std::array<std::atomic<std::uint32_t>, kBuckets> buckets_{};
};

// One side of a run (a run has one; a read-write run two): its action name,
// its plan, and one gauge per worker.
class Side {
 public:
  struct Plan {
    std::uint64_t plannedOps = 0;  // a counted run: its -n; 0 for a timed run
    std::int64_t endNs = 0;        // a timed run: the monotonic end; 0 for a counted run
    std::uint64_t targetRate = 0;  // operations per second; 0 in a closed loop
  };
  Side(std::string action, std::int64_t workers, Plan plan);

  // Marks the start of the calls (the release of the workers); the line
  // counts elapsed time and waits from here.
  void Started(std::int64_t startNs) { startNs_.store(startNs, std::memory_order_relaxed); }
  Gauge& Worker(std::int64_t thread_index) {
    return gauges_[static_cast<std::size_t>(thread_index)];
  }

  const std::string& Action() const { return action_; }
  const Plan& GetPlan() const { return plan_; }
  std::int64_t StartNs() const { return startNs_.load(std::memory_order_relaxed); }
  std::int64_t Workers() const { return static_cast<std::int64_t>(count_); }
  const Gauge& Worker(std::int64_t k) const { return gauges_[static_cast<std::size_t>(k)]; }

 private:
  std::string action_;
  Plan plan_;
  std::size_t count_;
  std::unique_ptr<Gauge[]> gauges_;
  std::atomic<std::int64_t> startNs_{0};
};

// What the status thread keeps of a side between two drawings: the totals a
// second ago, so ops/s and p99 cover the last second.
class SideView {
 public:
  explicit SideView(const Side& side) : side_(side) {}
  // The side's part of the status line at monotonic time nowNs.
  std::string Text(std::int64_t nowNs);

 private:
  struct Snapshot {
    std::int64_t atNs = 0;
    std::uint64_t ops = 0;
    std::array<std::uint64_t, kBuckets> buckets{};
  };
  Snapshot take(std::int64_t nowNs, std::int64_t* lastReplyNs) const;

  const Side& side_;
  std::vector<Snapshot> history_;  // oldest first, about a second's worth
};

// Draws the status line of the given sides (joined by " | ") about four times
// a second until destroyed; then erases it. Does nothing at all when standard
// error is not a terminal.
class Progress {
 public:
  explicit Progress(std::vector<const Side*> sides);
  // A status line of one's own making, redrawn as often (loading).
  explicit Progress(std::function<std::string(std::int64_t nowNs)> text);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

 private:
  void start(std::function<std::string(std::int64_t)> text);
  std::jthread thread_;
};

// The loading line: "loading 120.5 MB of 1.2 GB, 350.2 MB/s, 45000 documents
// queued, 3s left" (of and left only when the size is known).
std::string LoadingText(std::uint64_t bytesRead, std::uint64_t totalBytes, std::uint64_t docs,
                        std::int64_t elapsedNs);

}  // namespace progress

}  // namespace searchbench
