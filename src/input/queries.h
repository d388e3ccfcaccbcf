// queries.h: the queries of a search run, and what the server said each one
// matched.
//
// A query file holds one query a line, as UTF-8 or any other bytes (sent as
// they are); a trailing CR is dropped and empty lines are skipped. Search i
// of a run takes query i mod L. Each query's text is held once and handed to
// the back end by reference, never copied.
//
// A file whose first line is "#searchbench-queries 1" (as searchbench-queries
// writes) is categorized: every other line is "category<TAB>query", the
// query being the rest of the line after the first tab; empty lines are
// skipped here too. Each query keeps its category, numbered in the order the
// categories first appear. A line without a tab, or with an empty category
// or query, is refused ("PATH:LINE: ..."). Any other first line (another
// version's too) makes a plain file.
//
//   auto [queries, err] = LoadQueries("queries.txt");
//   if (!err.Ok()) ...;
//   const std::string& q = queries->At(i);
//   if (queries->Categorized())
//     const std::string& kind = queries->Categories()[queries->CategoryOf(i)];
//
// One query given on the command line is a set of one. A client of a plan
// of N clients takes its share of the searches (SetShare).
//
// Thread rules: a QuerySet does not change after loading except for its
// matched totals, which any number of workers record at once (Record is one
// relaxed load, and one compare-and-swap the first time a query is
// answered; no lock), and Next, one atomic increment.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/share.h"
#include "base/status.h"

namespace searchbench {

class QuerySet {
 public:
  explicit QuerySet(std::vector<std::string> queries);
  // Categorized: query i is of category categories[categoryOf[i]].
  // categoryOf has one entry per query, each below categories.size().
  QuerySet(std::vector<std::string> queries, std::vector<std::string> categories,
           std::vector<std::uint32_t> categoryOf);
  QuerySet(const QuerySet&) = delete;
  QuerySet& operator=(const QuerySet&) = delete;

  std::size_t Size() const { return queries_.size(); }
  // The number of the next search, counted over all callers in the order
  // they call: one atomic increment, none for a set of one query. With a
  // share of a plan (SetShare), the number the search has in the plan: the
  // k-th search of client I/N is search I + k N.
  std::uint64_t Next() {
    if (queries_.size() == 1) return 0;
    return first_ + stride_ * next_.fetch_add(1, std::memory_order_relaxed);
  }
  // Makes the searches this client's share of a plan (base/share.h): query
  // I, I + N, I + 2N, ... of the file in turn (mod Size()), so that the N
  // clients together send the file in order. Before the first Next.
  void SetShare(const Share& share) {
    first_ = share.index;
    stride_ = share.count;
  }
  // Query i mod Size(). Size() must not be 0.
  const std::string& At(std::uint64_t i) const { return queries_[i % queries_.size()]; }

  // Records that query i mod Size() matched total documents; only the first
  // total recorded for a query is kept. A negative total (not known) is not
  // recorded.
  void Record(std::uint64_t i, std::int64_t total) {
    if (total < 0) return;
    std::atomic<std::int64_t>& slot = matched_[i % queries_.size()];
    std::int64_t unknown = kUnknown;
    if (slot.load(std::memory_order_relaxed) == kUnknown)
      slot.compare_exchange_strong(unknown, total, std::memory_order_relaxed);
  }
  // The total first recorded for query i, or -1 when none was.
  std::int64_t Matched(std::size_t i) const { return matched_[i].load(std::memory_order_relaxed); }

  // Whether the queries came with categories (a categorized file).
  bool Categorized() const { return !categories_.empty(); }
  // The categories' names, in order of first appearance; empty when not
  // categorized.
  const std::vector<std::string>& Categories() const { return categories_; }
  // The category (an index into Categories()) of query i mod Size(); only
  // when categorized.
  std::size_t CategoryOf(std::uint64_t i) const { return categoryOf_[i % queries_.size()]; }

 private:
  static constexpr std::int64_t kUnknown = -1;
  std::vector<std::string> queries_;
  std::vector<std::string> categories_;
  std::vector<std::uint32_t> categoryOf_;
  std::unique_ptr<std::atomic<std::int64_t>[]> matched_;
  std::uint64_t first_ = 0, stride_ = 1;  // the share of a plan
  alignas(64) std::atomic<std::uint64_t> next_{0};
};

// The non-empty lines of text, each without its line feed and without one
// CR before it.
std::vector<std::string> SplitQueries(std::string_view text);

// The first line of a categorized query file.
inline constexpr std::string_view kCategorizedHeader = "#searchbench-queries 1";

// The queries of a file's text, plain or categorized; name stands for the
// path in error texts.
Result<std::unique_ptr<QuerySet>> ParseQueries(std::string_view text, const std::string& name);

// Reads the query file at path. An unreadable file gives "open PATH: <the
// system's reason>" (or "read PATH: ..."); a malformed categorized file,
// "PATH:LINE: <what is wrong>"; a file with no query gives the set of no
// query (the caller refuses it).
Result<std::unique_ptr<QuerySet>> LoadQueries(const std::string& path);

}  // namespace searchbench
