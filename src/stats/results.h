// results.h: the results file, one JSON document describing a run (a
// read-write run: both sides), as docs/results.schema.json defines it.
//
// Every figure in it comes from what the driver already computed for its
// table: the Metrics and the histogram they were computed from, the
// timeline and the figures by tag that its SecondFolder (second_log.h)
// built while the run went, the wall time and qps.
//
//   // in the driver, after the join and SecondFolder::Finish:
//   ResultRow r{.action = action};
//   r.histogram = folder.Latencies(0).Histogram();
//   r.metrics = HistogramMetrics(r.histogram);    // the table's Metrics
//   r.timeline = folder.Timeline(0);
//   r.totalTime = totalTime; r.qps = qps;
//   // in main, once every run is done:
//   ResultsDocument doc{...}; doc.runs.push_back(std::move(r));
//   Status st = WriteResults(path, doc);
//
// Thread rules: plain functions over values the caller owns; no shared state.
// Call them from one thread per document.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/cputime.h"
#include "base/status.h"
#include "stats/histogram.h"
#include "stats/tachymeter.h"

namespace searchbench {

// The version of the document written and the only one read.
inline constexpr char kResultsSchema[] = "searchbench-results/1";

// One wall-clock second of a run. The percentiles and the maximum are
// absent for a second in which no operation started.
struct TimelineSecond {
  std::int64_t second = 0;  // whole seconds since the Unix epoch
  std::uint64_t ops = 0;    // operations started in that second
  std::optional<std::uint64_t> p50Us, p99Us, maxUs;
};

// One second's figures from the latencies of the calls started in it (all
// workers'), in any order; reorders them. p50 is the latency at n / 2 of
// the second's n latencies in ascending order and p99 the one at
// PercentileIndex(0.99, n), as in Calc. SecondFolder (second_log.h) applies
// it to every second of a run as the second closes.
TimelineSecond SummarizeSecond(std::int64_t second, std::vector<std::uint64_t>& latenciesUs);

// The q-th percentile of the samples a histogram holds, in microseconds, by
// Calc's rule (PercentileIndex); q = 0.5 gives the sample at n / 2 as Calc's
// P50 does. 0 for an empty histogram.
std::uint64_t HistogramPercentile(const LatencyHistogram& h, double q);

// [percentile, microseconds]: 0, 50, 75, 87.5, ... halving what is left up
// to 99.9999, then 100; the value at p is HistogramPercentile(h, p / 100).
std::vector<std::pair<double, std::uint64_t>> SpectrumOf(const LatencyHistogram& h);

// One query's figures (nanoseconds): p50 and p99 by Calc's rule; they are
// absent only in a merge of the same query from several files.
struct QueryResult {
  std::string text;
  std::uint64_t samples = 0;
  std::optional<std::int64_t> p50, p99;
  std::int64_t max = 0;
  // A query of a categorized file: its category, and the documents its
  // first answered search said it matched (absent when none said).
  std::optional<std::string> category;
  std::optional<std::int64_t> matched;
};

// One category's figures (a categorized query file): from the samples of
// all its queries, as one histogram, by the table's rules (nanoseconds;
// p50 and p99 absent when it has no sample), and the median of what its
// queries matched.
struct CategoryResult {
  std::string name;
  std::uint64_t samples = 0;
  std::optional<std::int64_t> p50, p99;
  std::int64_t max = 0;
  // MedianMatched over its distinct queries that reported a total.
  std::optional<std::int64_t> matched;
  LatencyHistogram histogram;  // its samples: a merge adds these
};

// The category's figures from the histogram of its samples: samples, p50,
// p99 and max as HistogramMetrics gives them (matched left absent).
CategoryResult SummarizeCategory(std::string name, LatencyHistogram h);

// The median of documents matched: the total at n / 2 of the n totals in
// ascending order (the position p50 takes). Absent for no total.
std::optional<std::int64_t> MedianMatched(std::vector<std::int64_t> totals);

// The figures of a query from its latencies in whole microseconds, any
// order; sorts them in place. What defines them; the drivers use the form
// below.
QueryResult SummarizeQuery(std::string text, std::span<std::uint64_t> latenciesUs);
// The same figures from a histogram of those latencies: equal to the above
// on the latencies it counts; linear in its entries.
QueryResult SummarizeQuery(std::string text, const LatencyHistogram& h);

// One row of a result table, and what the results file holds of it beyond
// the table. A driver fills the first five fields for every run, and the
// rest when results are kept.
struct ResultRow {
  std::string action;            // the table's Action cell
  Metrics metrics;               // the table's figures (HistogramMetrics of histogram)
  double totalTime = 0;          // the table's Time(s): the run's wall time in seconds
  double qps = 0;                // the table's qps
  std::uint64_t targetRate = 0;  // operations per second it ran at; 0: a closed loop
  LatencyHistogram histogram;    // of the same samples as metrics
  std::vector<TimelineSecond> timeline;
  // Each query's figures, in the order of the query file, when the run kept
  // the query of every search (texts filled by whoever knows them).
  std::optional<std::vector<QueryResult>> queries;
  // The client's CPU time over the run (base/cputime.h: the whole process,
  // so both sides of a read-write run together), when it was measured.
  std::optional<CpuTime> clientCpu{};
  // With a categorized query file: each category's figures, in the order
  // of the file.
  std::optional<std::vector<CategoryResult>> categories;
};

// A module that MODULE LIST names.
struct ServerModule {
  std::string name;
  std::string version;
};

// What the server said about itself; each part absent when it refused.
struct ServerInfo {
  std::optional<std::string> info;                   // the text of INFO server
  std::optional<std::vector<ServerModule>> modules;  // from MODULE LIST
};

// The machine the program ran on.
struct HostInfo {
  std::optional<std::string> cpu;     // the first "model name" of /proc/cpuinfo
  std::int64_t cores = 0;             // processors online
  std::optional<std::string> kernel;  // uname: system name and release
};

// This machine's HostInfo; a part that cannot be read is absent.
HostInfo ReadHostInfo();

// The plan a run was part of (-client, -start-at): how many clients ran
// it, this one's number, when they were to start and when this one released
// its workers by its own clock (nanoseconds since the Unix epoch). A run
// without -client is client 0 of 1.
struct ResultsPlan {
  std::uint64_t clients = 1;
  std::uint64_t client = 0;
  std::optional<std::int64_t> startAtNs;
  std::int64_t releasedAtNs = 0;
};

// The plan's JSON object: {"clients", "client", "start_at", "released_at"},
// the times in RFC 3339 UTC to the microsecond, start_at null without one.
std::string PlanJson(const ResultsPlan& plan);
// One probe of a capacity search (-slo): its row among the runs, the rate
// asked (none: the closed-loop probe), and what the search judged it by.
struct CapacityProbeResult {
  std::size_t run = 0;                  // index into ResultsDocument::runs
  std::optional<std::uint64_t> rate{};  // none: the closed loop
  bool confirmation = false;
  double achieved = 0;                                    // searches per second
  std::optional<std::int64_t> responseNs{}, serviceNs{};  // the goal's percentile
  std::optional<bool> passed{};                           // none: the closed loop
};

// How a capacity search ended, as the results file names it.
struct CapacityResult {
  double percentile = 99;
  std::int64_t boundNs = 0;
  std::optional<std::uint64_t> rate{};  // none: no rate met the goal
  std::optional<double> confirmedS{};   // the passing confirmation's length
  std::string verdict{};                // "found", "peak" or "none"
  std::vector<CapacityProbeResult> probes{};
};

// The whole document.
struct ResultsDocument {
  std::string toolName = "searchbench";
  std::string toolVersion;
  std::chrono::system_clock::time_point started;
  std::vector<std::string> args;  // argv, program name first, as given
  // FlagSet::Values(): every option's name (without "-") and value as text.
  std::vector<std::pair<std::string, std::string>> settings;
  // Options whose values never reach the file: left out of settings, and
  // their values in args replaced by "***".
  std::vector<std::string> secretOptions = {"p"};
  HostInfo host;
  ServerInfo server;
  std::optional<ResultsPlan> plan;  // written as "plan" when set
  std::vector<ResultRow> runs;      // in the order the tables were printed
  // A capacity search's outcome and probes (their rows are in runs).
  std::optional<CapacityResult> capacity{};
};

// args with the values of the named options replaced by "***", in every
// form the option parser takes ("-p v", "--p v", "-p=v", "--p=v"), up to
// the first argument that ends the options.
std::vector<std::string> RedactArgs(const std::vector<std::string>& args,
                                    const std::vector<std::string>& secretOptions);

// One run's object of the document, on one line (no line feed).
std::string RunJson(const ResultRow& run);

// The document's JSON text, ending in a line feed.
std::string ResultsJson(const ResultsDocument& doc);

// Writes ResultsJson(doc) to path whole or not at all (WriteFileAtomically,
// base/files.h): error "cannot write results to PATH: REASON".
Status WriteResults(const std::string& path, const ResultsDocument& doc);

// A results document's text from its top-level members (name and JSON text,
// in order) and its runs' texts (RunJson): one member a line and one run a
// line, so a reader finds their way without the size of an indented
// histogram. Ends in a line feed.
std::string FrameResults(const std::vector<std::pair<std::string, std::string>>& members,
                         const std::vector<std::string>& runs);

}  // namespace searchbench
