/*
 * Builds the live status line. Latencies go into log-linear buckets, and on each tick SideView
 * sums a side's gauges into a snapshot. It compares that snapshot with one about a second older to
 * get ops/s and a p99. Progress runs a jthread that calls a text function every 250 ms and passes
 * the result to SetStatusLine, starting only on a terminal. Its destructor stops that thread
 * before clearing the line.
 */
#include "run/progress.h"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "base/clock.h"
#include "base/duration.h"
#include "base/log.h"

namespace searchbench {

namespace progress {
namespace {

constexpr std::int64_t kTickNs = 250'000'000;
constexpr std::int64_t kSecondNs = 1'000'000'000;

std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// 1234567 → "1.2 MB"; decimal units, as transfer rates are written.
std::string bytesText(std::uint64_t n) {
  static constexpr const char* kUnits[] = {"B", "kB", "MB", "GB", "TB"};
  double v = static_cast<double>(n);
  int u = 0;
  while (v >= 1000 && u < 4) {
    v /= 1000;
    ++u;
  }
  // Below 1000 the exact count is printed, as in 999 B; above it one decimal is kept, so 1234567
  // shows as 1.2 MB.
  return u == 0 ? std::to_string(n) + " B" : fixed(v, 1) + " " + kUnits[u];
}

// Whole seconds as "42s", "3m5s", "1h2m".
std::string secondsText(std::int64_t ns) {
  const std::int64_t s = ns / kSecondNs;
  if (s < 60) return std::to_string(s) + "s";
  if (s < 3600) return std::to_string(s / 60) + "m" + std::to_string(s % 60) + "s";
  // Hours drop the seconds: 3725 s gives 1h2m.
  return std::to_string(s / 3600) + "h" + std::to_string(s / 60 % 60) + "m";
}

// A wait shown to a tenth of a second: "3.2s".
std::string waitText(std::int64_t ns) { return fixed(static_cast<double>(ns) / 1e9, 1) + "s"; }

}  // namespace

int BucketOf(std::uint64_t us) {
  if (us < 16) return static_cast<int>(us);
  const int msb = 63 - std::countl_zero(us);  // 4 and up
  if (msb >= 36) return kBuckets - 1;
  // Above 15, the top bit's position picks the octave and the three bits below it pick one of
  // eight buckets. Example: 100 is 0b1100100, msb 6, next bits 4, so the bucket is 16 + 2·8 + 4 =
  // 36.
  return 16 + (msb - 4) * 8 + static_cast<int>((us >> (msb - 3)) & 7);
}

std::uint64_t BucketTop(int b) {
  if (b < 16) return static_cast<std::uint64_t>(b);
  const int msb = (b - 16) / 8 + 4;
  const std::uint64_t sub = static_cast<std::uint64_t>((b - 16) % 8);
  // Rebuilds the top bit and the three sub-bits, then fills the lower bits with ones: bucket 36
  // gives msb 6, sub 4 and (13 << 3) - 1 = 103.
  return ((8 + sub + 1) << (msb - 3)) - 1;
}


Side::Side(std::string action, std::int64_t workers, Plan plan)
    : action_(std::move(action)),
      plan_(plan),
      count_(workers > 0 ? static_cast<std::size_t>(workers) : 0),
      gauges_(std::make_unique<Gauge[]>(count_)) {}

SideView::Snapshot SideView::take(std::int64_t nowNs, std::int64_t* lastReplyNs) const {
  Snapshot s;
  s.atNs = nowNs;
  *lastReplyNs = 0;
  for (std::int64_t k = 0; k < side_.Workers(); ++k) {
    const Gauge& g = side_.Worker(k);
    s.ops += g.Ops();
    *lastReplyNs = std::max(*lastReplyNs, g.LastReplyNs());
    for (int b = 0; b < kBuckets; ++b) s.buckets[static_cast<std::size_t>(b)] += g.Bucket(b);
  }
  return s;
}

std::string SideView::Text(std::int64_t nowNs) {
  const std::int64_t startNs = side_.StartNs();
  const Side::Plan& plan = side_.GetPlan();
  std::string out = side_.Action();
  // Until Started the start is 0, no snapshot is taken and history stays empty.
  if (startNs == 0) return out + " starting";

  std::int64_t lastReplyNs = 0;
  Snapshot now = take(nowNs, &lastReplyNs);
  history_.push_back(now);
  // Keep the newest snapshot that is at least a second old as the base.
  while (history_.size() > 2 && nowNs - history_[1].atNs >= kSecondNs)
    history_.erase(history_.begin());
  // With snapshots at 1 s, 2 s and 3.6 s, the 1 s one is dropped because 3.6 - 2 ≥ 1, so 2 s
  // becomes the base.
  const Snapshot& base = history_.front();

  const std::int64_t elapsed = nowNs - startNs;
  if (plan.plannedOps > 0) {
    out.append(" ").append(std::to_string(now.ops)).append("/");
    out.append(std::to_string(plan.plannedOps)).append(" ops");
  } else {
    const std::int64_t total = plan.endNs > startNs ? plan.endNs - startNs : 0;
    out.append(" ").append(secondsText(elapsed)).append("/").append(secondsText(total));
  }
  const std::int64_t span = nowNs - base.atNs;
  // On the first drawing the base is the snapshot just pushed, so no rate is shown.
  if (span > 0 && &base != &history_.back()) {
    const std::uint64_t ops = now.ops - base.ops;
    out += ", " + fixed(static_cast<double>(ops) * 1e9 / static_cast<double>(span), 0) + " ops/s";
    if (ops > 0) {
      // p99 over the window: the bucket where the rank 0.99·n falls, shown by its top.
      const std::uint64_t rank = ops - ops / 100;
      // Example: 101 calls give rank 101 - 1 = 100. That rank is reached in the bucket of the 100
      // calls of 100 µs, whose top of 103 µs is shown.
      std::uint64_t seen = 0;
      int b = 0;
      // If the rank is never reached below the last bucket, b ends on the last bucket.
      for (; b < kBuckets - 1; ++b) {
        seen +=
            now.buckets[static_cast<std::size_t>(b)] - base.buckets[static_cast<std::size_t>(b)];
        if (seen >= rank) break;
      }
      out += ", p99 " + DurationText(static_cast<std::int64_t>(BucketTop(b)) * 1000);
    }
  }
  if (plan.targetRate > 0) out += " (target " + std::to_string(plan.targetRate) + "/s)";
  // Measured from the newest reply, or from the start before any reply: a last reply at 1.5 s,
  // seen at 3.6 s, reads 2.1s.
  const std::int64_t since = nowNs - std::max(lastReplyNs, startNs);
  if (since > kSecondNs) out += ", no reply for " + waitText(since);
  return out;
}

Progress::Progress(std::vector<const Side*> sides) {
  if (!StderrIsTerminal()) return;
  // The lambda captures the views through a shared_ptr because std::function must be copyable.
  // Each SideView refers to its Side, so the sides must outlive this Progress.
  auto views = std::make_shared<std::vector<SideView>>();
  for (const Side* s : sides) views->emplace_back(*s);
  start([views](std::int64_t nowNs) {
    std::string line;
    for (SideView& v : *views) {
      if (!line.empty()) line += " | ";
      line += v.Text(nowNs);
    }
    return line;
  });
}

Progress::Progress(std::function<std::string(std::int64_t nowNs)> text) {
  if (!StderrIsTerminal()) return;
  start(std::move(text));
}

void Progress::start(std::function<std::string(std::int64_t)> text) {
  thread_ = std::jthread([text = std::move(text)](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    while (!stop.stop_requested()) {
      SetStatusLine(text(MonoNs()));
      // The predicate is always false, so only the 250 ms timeout or a stop request, which this
      // stop_token overload wakes on, ends the wait.
      cv.wait_for(lock, stop, std::chrono::nanoseconds(kTickNs), [] { return false; });
    }
  });
}

Progress::~Progress() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
  // Cleared only after the join, so the thread cannot draw the line again afterwards.
  ClearStatusLine();
}

std::string LoadingText(std::uint64_t bytesRead, std::uint64_t totalBytes, std::uint64_t docs,
                        std::int64_t elapsedNs) {
  std::string out = "loading " + bytesText(bytesRead);
  if (totalBytes > 0) out += " of " + bytesText(totalBytes);
  const double secs = static_cast<double>(elapsedNs) / 1e9;
  const double rate = secs > 0 ? static_cast<double>(bytesRead) / secs : 0;
  out += ", " + fixed(rate / 1e6, 1) + " MB/s, " + std::to_string(docs) + " documents queued";
  // Example: 1205 MB with 120 MB read at 60 MB/s leaves 18.08 s, shown as 18s.
  if (totalBytes > bytesRead && rate > 0) {
    const double left = static_cast<double>(totalBytes - bytesRead) / rate;
    out += ", " + secondsText(static_cast<std::int64_t>(left * 1e9)) + " left";
  }
  return out;
}

}  // namespace progress

}  // namespace searchbench
