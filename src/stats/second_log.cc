/*
 * Collects latency entries from each worker, grouped by the wall-clock second in which each call
 * started, and merges every worker's entries for a second into one per-second summary and per-run
 * recorders. Each SecondLog fills heap blocks chained in the Segment of its current second. When
 * the worker moves into a later second, the log seals that segment and appends it, with a release
 * store, to a per-worker list that starts at a dummy segment the folder owns. SecondFolder takes
 * as its limit the lowest second any open log is still in, then walks every list one second at a
 * time below that limit. For each second it records the entries, summarises them and frees the
 * blocks, keeping the consumed segment as the list's new head.
 */
#include "stats/second_log.h"

#include <algorithm>
#include <cstdlib>
#include <new>

namespace searchbench {

// A piece of a second's entries: `used` words follow the header.
struct SecondLog::Block {
  Block* next = nullptr;
  std::size_t cap = 0;
  std::size_t used = 0;
  // Entries start right after the header, because grow allocates sizeof(Block) plus cap words in
  // one malloc.
  std::uint64_t* Words() { return reinterpret_cast<std::uint64_t*>(this + 1); }
};

// One worker's entries of one second. Published segments form a list that
// the worker appends to and the folder consumes; the folder keeps the last
// segment it consumed as the list's head.
struct SecondLog::Segment {
  std::int64_t second = 0;
  bool placed = false;  // second is known (a Note came)
  // The total of used across the blocks, kept up to date by seal; HeldWords and the size of the
  // next second's first block are read from it.
  std::size_t words = 0;
  Block* first = nullptr;
  Block* last = nullptr;
  std::atomic<Segment*> next{nullptr};

  // Only the blocks are freed, so the segment itself can stay as the folder's list head for its
  // next link.
  void FreeBlocks() {
    for (Block* b = first; b;) {
      Block* n = b->next;
      b->~Block();
      std::free(b);
      b = n;
    }
    first = last = nullptr;
  }
  ~Segment() { FreeBlocks(); }
};

namespace {

constexpr std::int64_t kSecondNs = 1'000'000'000;
constexpr std::size_t kFirstBlockWords = 32;   // 256 bytes
constexpr std::size_t kLargestBlockWords = 8192;  // 64 KiB

}  // namespace

// The dummy is shared: it starts as this log's tail_ and as the folder's head for this log, and
// the folder owns it.
SecondLog::SecondLog(std::int64_t wallOffsetNs, unsigned stride, Segment* dummy)
    : offset_(wallOffsetNs), stride_(stride), tail_(dummy) {}

// Only the unpublished segment belongs to the log; published ones are freed by the folder.
SecondLog::~SecondLog() { delete open_; }

void SecondLog::seal() {
  if (!open_ || !open_->last) return;
  Block* b = open_->last;
  // used comes from the write pointer, and words grows by the difference, so sealing again only
  // counts new entries. For example, if used was 30 and next_ is now 48 words in, words grows by
  // 18.
  const std::size_t used = static_cast<std::size_t>(next_ - b->Words());
  open_->words += used - b->used;
  b->used = used;
}

void SecondLog::publish(Segment* s) {
  lastWords_ = s->words;
  // The release store comes after seal, so a folder that acquires this link also sees the
  // segment's entries and lengths.
  tail_->next.store(s, std::memory_order_release);
  tail_ = s;
}

bool SecondLog::enter(std::int64_t monoNs) {
  const std::int64_t wall = monoNs + offset_;
  std::int64_t second = wall / kSecondNs;
  // Division truncates toward zero, so a negative wall time needs one step down; for example, -1
  // ns gives 0, corrected to -1.
  if (wall % kSecondNs < 0) --second;  // floor, for a clock before 1970
  // This is kept in monotonic time, so Note compares without adding the offset. For example, with
  // a 10.4 s offset and monoNs 0: wall is 10.4 s, second 10, and the next second starts at
  // monotonic 0.6 s.
  nextSecondNs_ = (second + 1) * kSecondNs - offset_;
  // Entries that grow added before the first Note are placed in this first second instead of
  // starting a new segment.
  if (open_ && !open_->placed) {  // entries that came before the first Note
    open_->second = second;
    open_->placed = true;
    openSecond_.store(second, std::memory_order_release);
    return false;
  }
  auto* s = new Segment;
  s->second = second;
  s->placed = true;
  if (open_) {
    seal();
    publish(open_);
  }
  open_ = s;
  // Clearing the pointers makes the next Add call grow, which sizes the new second's first block
  // from lastWords_.
  next_ = end_ = nullptr;
  openSecond_.store(second, std::memory_order_release);
  return true;
}

bool SecondLog::grow(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
  if (!open_) open_ = new Segment;  // before any Note
  seal();
  std::size_t cap;
  if (open_->last) {
    // Later blocks double, up to 8192 words.
    cap = std::min(open_->last->cap * 2, kLargestBlockWords);
  } else {
    // The first block of a second: about what the last second held.
    cap = std::clamp(lastWords_ + lastWords_ / 4, kFirstBlockWords, kLargestBlockWords);
  }
  void* p = std::malloc(sizeof(Block) + cap * sizeof(std::uint64_t));
  if (!p) throw std::bad_alloc();
  auto* blk = new (p) Block;
  blk->cap = cap;
  // Touch every page now, while the caller knows this call was slow (a
  // block that malloc hands back from an earlier second costs no faults;
  // one byte a page is enough for a fresh one).
  auto* bytes = reinterpret_cast<volatile unsigned char*>(blk->Words());
  const std::size_t size = cap * sizeof(std::uint64_t);
  // One write every 4096 bytes, plus the final byte, reaches each page even when the size is not a
  // whole number of pages. volatile keeps the compiler from dropping the stores.
  for (std::size_t off = 0; off < size; off += 4096) bytes[off] = 0;
  bytes[size - 1] = 0;
  if (open_->last)
    open_->last->next = blk;
  else
    open_->first = blk;
  open_->last = blk;
  next_ = blk->Words();
  end_ = next_ + cap;
  // cap is at least 32, so the fresh block always has room for put's three words.
  put(a, b, c);
  return true;
}

void SecondLog::Close() {
  if (open_) {
    seal();
    // A segment never placed holds only entries made before any Note, so it is deleted with them.
    if (open_->placed)
      publish(open_);
    else
      delete open_;
    open_ = nullptr;
  }
  next_ = end_ = nullptr;
  // closed_ is stored after the last publish, so a folder that sees the log closed also sees its
  // final segment.
  closed_.store(true, std::memory_order_release);
}

SecondFolder::SecondFolder(std::size_t workers, std::int64_t wallOffsetNs, Shape shape)
    : shape_(shape) {
  // Columns are clamped to 1 or 2, and lateness is turned off with one column because it needs
  // two. stride_ adds one word for the tag; for example, 2 columns with tags give 3.
  shape_.columns = std::clamp(shape_.columns, 1u, 2u);
  if (shape_.columns < 2) shape_.lateness = false;
  stride_ = shape_.columns + (shape_.tagCount ? 1u : 0u);
  logs_.reserve(workers);
  heads_.reserve(workers);
  for (std::size_t k = 0; k < workers; ++k) {
    auto* dummy = new SecondLog::Segment;
    heads_.push_back(dummy);
    logs_.emplace_back(new SecondLog(wallOffsetNs, stride_, dummy));
  }
  for (unsigned c = 0; c < shape_.columns; ++c)
    tags_[c].resize(static_cast<std::size_t>(shape_.tagCount));
}

SecondFolder::~SecondFolder() {
  // Each list is walked from its head, so consumed heads and any segments never folded are both
  // freed.
  for (SecondLog::Segment* s : heads_) {
    while (s) {
      SecondLog::Segment* n = s->next.load(std::memory_order_acquire);
      delete s;
      s = n;
    }
  }
}

std::size_t SecondFolder::Fold() {
  std::int64_t limit = std::numeric_limits<std::int64_t>::max();
  for (const auto& log : logs_) {
    // Closed logs do not hold back the limit. If all logs are closed, the limit stays at the
    // maximum and this acts like Finish.
    if (log->closed_.load(std::memory_order_acquire)) continue;
    const std::int64_t open = log->openSecond_.load(std::memory_order_acquire);
    // A log with no Note yet could still start in the earliest second, so nothing may be folded.
    if (open == SecondLog::kNotStarted) return 0;
    limit = std::min(limit, open);
  }
  return foldBelow(limit);
}

void SecondFolder::Finish() { foldBelow(std::numeric_limits<std::int64_t>::max()); }

std::size_t SecondFolder::foldBelow(std::int64_t limit) {
  const bool all = limit == std::numeric_limits<std::int64_t>::max();
  if (!started_) {
    bool any = false;
    std::int64_t first = std::numeric_limits<std::int64_t>::max();
    for (SecondLog::Segment* h : heads_) {
      // The folding starts at the lowest second among the first unconsumed segments of all logs.
      if (SecondLog::Segment* s = h->next.load(std::memory_order_acquire)) {
        first = std::min(first, s->second);
        any = true;
      }
    }
    if (!any || first >= limit) return 0;
    started_ = true;
    nextSecond_ = first;
  }
  const unsigned columns = shape_.columns;
  const bool tagged = shape_.tagCount > 0;
  const bool timeline = shape_.timeline;
  const bool histograms = shape_.histograms;
  const bool lateness = shape_.lateness;
  std::size_t folded = 0;
  while (nextSecond_ < limit) {
    bool left = false;
    for (unsigned c = 0; c < columns; ++c) scratch_[c].clear();
    for (SecondLog::Segment*& head : heads_) {
      // A log's segments are published in rising second order, so only the first unconsumed one
      // can match nextSecond_.
      SecondLog::Segment* s = head->next.load(std::memory_order_acquire);
      if (!s) continue;
      left = true;
      // A later segment is left for a later pass; left still marks that the log has more to fold.
      if (s->second != nextSecond_) continue;
      for (SecondLog::Block* b = s->first; b; b = b->next) {
        const std::uint64_t* w = b->Words();
        // Only whole entries are read, stepping by stride_ even where Add wrote a third word.
        for (std::size_t i = 0; i + stride_ <= b->used; i += stride_) {
          for (unsigned c = 0; c < columns; ++c) {
            if (timeline) scratch_[c].push_back(w[i + c]);
            if (histograms) all_[c].Record(w[i + c]);
            if (tagged) {
              const std::uint64_t tag = w[i + columns];
              // Tags of tagCount or above are dropped.
              if (tag < shape_.tagCount) tags_[c][static_cast<std::size_t>(tag)].Record(w[i + c]);
            }
          }
          // Column 0 minus column 1, clamped at 0; for example, 900 and 700 give 200, while 600
          // and 700 give 0.
          if (lateness) late_.Record(w[i] > w[i + 1] ? w[i] - w[i + 1] : 0);
        }
      }
      s->FreeBlocks();
      // The old head is freed, and the consumed segment becomes the head because its next link
      // leads to the rest of the list.
      delete head;
      head = s;
    }
    // Once every log is closed, the last second is the last one published.
    if (all && !left) break;
    if (timeline)
      for (unsigned c = 0; c < columns; ++c)
        timelines_[c].push_back(SummarizeSecond(nextSecond_, scratch_[c]));
    ++nextSecond_;
    ++folded;
  }
  return folded;
}

std::vector<QueryResult> SecondFolder::ByTag(unsigned column) const {
  std::vector<QueryResult> out;
  out.reserve(tags_[column].size());
  // Each tag's figures are summarised from its recorder's histogram with empty text, in tag order.
  for (const LatencyRecorder& r : tags_[column]) out.push_back(SummarizeQuery("", r.Histogram()));
  return out;
}

std::size_t SecondFolder::HeldWords() const {
  std::size_t n = 0;
  // Each head's blocks have already been freed, so counting starts at the first unconsumed
  // segment.
  for (SecondLog::Segment* h : heads_)
    for (SecondLog::Segment* s = h->next.load(std::memory_order_acquire); s;
         s = s->next.load(std::memory_order_acquire))
      n += s->words;
  return n;
}

}  // namespace searchbench
