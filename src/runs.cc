#include "runs.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/cputime.h"
#include "base/duration.h"
#include "base/interrupt.h"
#include "base/log.h"
#include "engines/connset.h"
#include "engines/redisearch.h"
#include "engines/vesksearch.h"
#include "input/loaddocument.h"
#include "operations.h"
#include "resp/tls.h"
#include "run/benchmark.h"
#include "run/capacity.h"
#include "run/progress.h"

namespace searchbench {

namespace {

// Where and as whom every connection goes.
struct Server {
  resp::Endpoint endpoint;
  Credentials login;
};

// Plain, or TLS with the context made once for all connections: a TLS file
// that cannot be used is fatal.
Server serverOf(const Settings& s) {
  Server server{s.addr, {s.user, s.password}};
  if (!s.tls) return server;
  if (s.insecure) Log("TLS: the server's certificate is not checked (-insecure)");
  auto [tls, err] = resp::NewTlsContext({.caFile = s.cacert,
                                         .certFile = s.cert,
                                         .keyFile = s.key,
                                         .serverName = s.sni,
                                         .verify = !s.insecure});
  if (!err.Ok()) Fatal(err);
  server.endpoint.tls = std::move(tls);
  return server;
}

std::unique_ptr<Index> newIndex(const Settings& s, const Server& server,
                                const std::shared_ptr<const std::vector<std::string>>& rediSchema,
                                const std::string& vksSchema) {
  auto [index, err] =
      s.engine == "redisearch"
          ? NewRediSearchIndex(server.endpoint, server.login, s.engine, rediSchema, s.concurrency)
          : NewVeskSearchIndex(server.endpoint, server.login, s.engine, vksSchema, s.concurrency);
  if (!err.Ok()) Fatal(err);
  return std::move(index);
}

// The queries of a run with searches: the -queries file, or the -q text. A
// file without a query is refused.
std::unique_ptr<QuerySet> loadQueries(const Settings& s) {
  if (s.queriesFile.empty()) return std::make_unique<QuerySet>(std::vector<std::string>{s.query});
  auto [queries, err] = LoadQueries(s.queriesFile);
  if (!err.Ok()) Fatal(err);
  if (queries->Size() == 0) {
    Log("no query in " + s.queriesFile);
    Exit(1);
  }
  queries->SetShare(s.share);
  return std::move(queries);
}

// Loads the document queue (this client's share of it) and drops and
// re-creates the index (client 0 of a plan only).
std::unique_ptr<DocumentQueue> prepareDocuments(const Settings& s, Index& index) {
  const std::uint64_t docCnt = s.action == "readwrite" ? s.testTime * 20000 : s.maxCount;
  const bool bigJson = !s.bigJsonFile.empty();
  const std::string& path = bigJson ? s.bigJsonFile : s.wikiFileName;
  Log((bigJson ? "Start to load json documents from file "
               : "Start to load wiki documents from file ") +
      path + " \n");
  // On a terminal, a status line follows the load.
  const bool shown = StderrIsTerminal();
  LoadCounter counter;
  LoadCounter* const counting = shown ? &counter : nullptr;
  std::unique_ptr<progress::Progress> line;
  if (shown) {
    const std::int64_t start = MonoNs();
    line = std::make_unique<progress::Progress>([&counter, start](std::int64_t nowNs) {
      return progress::LoadingText(counter.bytesRead.load(std::memory_order_relaxed),
                                   counter.totalBytes.load(std::memory_order_relaxed),
                                   counter.docsQueued.load(std::memory_order_relaxed),
                                   nowNs - start);
    });
  }
  auto [docs, err] = bigJson
                         ? LoadBigJsonDocumentFromFile(path, docCnt, s.overwrite, counting, s.share)
                         : LoadWikiDocumentFromFile(path, docCnt, s.overwrite, counting, s.share);
  line.reset();
  if (!err.Ok()) Fatal(err);
  const std::string share = s.share.Whole() ? "" : " (client " + s.share.Text() + "'s share)";
  Log("Successfully loaded " + std::to_string(docs->Count()) + " documents" + share +
      " from file " + path + " \n");
  if (s.share.index != 0) {
    Log("client " + s.share.Text() + ": client 0 re-creates the index");
    return std::move(docs);
  }
  Log("Start to delete and re-create index " + s.engine + " \n");
  (void)index.Drop();  // whatever the server says, the create decides
  if (Status created = index.Create(); !created.Ok()) Fatal(created);
  return std::move(docs);
}

// After a run with searches: what the server said the queries matched. A
// query that matches nothing measures nothing, so that is said outright.
void logMatched(const Settings& s, const QuerySet& queries) {
  if (!Measuring(s)) return;
  constexpr const char* kNothing = ": a query that matches nothing measures nothing";
  if (s.queriesFile.empty()) {
    const std::int64_t n = queries.Matched(0);
    if (n < 0)
      Log("the server's replies did not say how many documents the query matched");
    else if (n == 0)
      Log(std::string("the query matched no document") + kNothing);
    else
      Log("the query matched " + std::to_string(n) + " documents");
    return;
  }
  std::size_t none = 0, unknown = 0;
  for (std::size_t i = 0; i < queries.Size(); ++i) {
    const std::int64_t n = queries.Matched(i);
    if (n == 0) ++none;
    if (n < 0) ++unknown;
  }
  std::string text = std::to_string(none) + " of " + std::to_string(queries.Size()) +
                     " queries matched no document";
  if (unknown > 0)
    text += " (" + std::to_string(unknown) + " not sent or answered without a total)";
  if (none > 0) text += kNothing;
  Log(text);
}

// With -queries and -results, or a categorized -queries file, a run keeps
// each search's query beside its latency, for the figures by query and by
// category: the number of queries; else 0.
std::uint64_t queryTags(const Settings& s, const QuerySet& queries) {
  if (s.queriesFile.empty()) return 0;
  return s.resultsFile.empty() && !queries.Categorized() ? 0 : queries.Size();
}

// A categorized file's categories as the driver's groups of tags (a query's
// tag is its number in the file); none for a plain file.
std::unique_ptr<TagGroups> categoryGroups(const QuerySet& queries) {
  if (!queries.Categorized()) return nullptr;
  auto groups = std::make_unique<TagGroups>();
  groups->names = queries.Categories();
  groups->groupOf.reserve(queries.Size());
  for (std::size_t i = 0; i < queries.Size(); ++i)
    groups->groupOf.push_back(static_cast<std::uint32_t>(queries.CategoryOf(i)));
  return groups;
}

// With results kept, each row of a categorized run gets its categories'
// figures from the group rows of its column (their matched totals are
// filled in with the queries' texts, WriteResultsFile).
void attachCategories(RunResult* result, const TagGroups* groups, bool keep) {
  if (!keep || groups == nullptr || result->groupRows.empty()) return;
  const std::size_t n = groups->names.size();
  for (std::size_t c = 0; c < result->rows.size(); ++c) {
    auto& categories = result->rows[c].categories.emplace();
    for (std::size_t g = 0; g < n; ++g)
      categories.push_back(
          SummarizeCategory(groups->names[g], std::move(result->groupRows[c * n + g].histogram)));
  }
}

// The status line's side of a run, made only when standard error is a
// terminal (the only place the line is drawn): elsewhere there is none, and
// the workers publish nothing.
std::unique_ptr<progress::Side> sideOf(const std::string& action, std::int64_t workers,
                                       progress::Side::Plan plan) {
  if (!StderrIsTerminal()) return nullptr;
  return std::make_unique<progress::Side>(action, std::max<std::int64_t>(workers, 0), plan);
}

// The status line over the sides that exist, while it lives.
std::unique_ptr<progress::Progress> show(std::vector<progress::Side*> sides) {
  std::vector<const progress::Side*> shown;
  for (progress::Side* side : sides)
    if (side != nullptr) shown.push_back(side);
  if (shown.empty()) return nullptr;
  return std::make_unique<progress::Progress>(std::move(shown));
}

// At a rate shared by a plan's clients: client I's first operation is due
// I / rate after the start, so that the clients' schedules interleave (when
// the rate is a multiple of the clients, into the one schedule of the total).
std::int64_t scheduleOffset(const Share& share, std::uint64_t totalRate) {
  if (totalRate == 0) return 0;
  return static_cast<std::int64_t>(share.index * 1'000'000'000 / totalRate);
}

// The rows' queries' categories and matched totals, and each category's
// median of them: over its distinct queries (by text) that reported a
// total, so that a merge of files, which knows the queries by their
// texts, finds the same median.
void nameCategories(const QuerySet& queries, std::vector<ResultRow>* rows) {
  const std::vector<std::string>& names = queries.Categories();
  std::vector<std::map<std::string_view, std::int64_t>> totals(names.size());
  for (std::size_t k = 0; k < queries.Size(); ++k)
    if (const std::int64_t n = queries.Matched(k); n >= 0)
      totals[queries.CategoryOf(k)].emplace(queries.At(k), n);
  for (ResultRow& row : *rows) {
    if (row.queries)
      for (std::size_t k = 0; k < row.queries->size() && k < queries.Size(); ++k) {
        QueryResult& q = (*row.queries)[k];
        q.category = names[queries.CategoryOf(k)];
        if (const std::int64_t n = queries.Matched(k); n >= 0) q.matched = n;
      }
    if (row.categories)
      for (std::size_t g = 0; g < row.categories->size() && g < names.size(); ++g) {
        std::vector<std::int64_t> matched;
        for (const auto& [text, n] : totals[g]) matched.push_back(n);
        (*row.categories)[g].matched = MedianMatched(std::move(matched));
      }
  }
}

void append(RunResult result, std::vector<ResultRow>* rows) {
  for (ResultRow& row : result.rows) rows->push_back(std::move(row));
}

// Gives every row the client's CPU time since before (ProcessCpuTime):
// the run the rows came from.
void stampCpu(const CpuTime& before, std::vector<ResultRow>* rows) {
  const CpuTime used = ProcessCpuTime() - before;
  for (ResultRow& row : *rows) row.clientCpu = used;
}

// One probe of a capacity search: a warm-up of -warmup seconds at its rate,
// recorded nowhere, then the run of lengthNs that is measured, with the
// client's CPU time over it.
struct Probe {
  RunResult result;
  CpuTime cpu;
};

Probe runProbe(const Settings& s, const Operation& search, std::uint64_t rate,
               std::int64_t lengthNs, std::uint64_t tags) {
  const std::int64_t warmupNs =
      static_cast<std::int64_t>(std::min<std::uint64_t>(s.warmup, 1'000'000'000)) * 1'000'000'000;
  if (warmupNs > 0) (void)RunFor("search", s.concurrency, warmupNs, search, {.rate = rate});
  const auto gauges =
      sideOf("search", s.concurrency, {.endNs = MonoNs() + lengthNs, .targetRate = rate});
  const auto line = show({gauges.get()});
  Probe p;
  const CpuTime before = ProcessCpuTime();
  p.result = RunFor("search", s.concurrency, lengthNs, search,
                    {.rate = rate, .keepResults = true, .side = gauges.get(), .tagCount = tags});
  p.cpu = ProcessCpuTime() - before;
  return p;
}

}  // namespace

void PrepareProcess() {
  OpenStandardDescriptors();
  ::signal(SIGPIPE, SIG_IGN);
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

void Exit(int status) { std::_Exit(status); }

void Refuse(const Refusal& refusal, const flags::FlagSet& fs) {
  if (refusal.undated)
    WriteAll(STDERR_FILENO, refusal.text + "\n");
  else
    Log(refusal.text);
  if (refusal.usage) WriteAll(STDERR_FILENO, fs.Usage());
  Exit(refusal.status);
}

std::unique_ptr<WallRelease> NewRelease(const Settings& s) {
  return std::make_unique<WallRelease>(s.action == "readwrite" ? 2 : 1, s.startAtNs, s.startAt);
}

Backends Connect(const Settings& s) {
  const std::string compressThresholdStr = std::to_string(s.compressThreshold);
  const std::string vksSchema = BuildVksSchema(s.analyzer, compressThresholdStr);
  const auto rediSchema =
      std::make_shared<const std::vector<std::string>>(BuildRediSchema(s.analyzer));
  const Server server = serverOf(s);
  Backends b;
  b.index = newIndex(s, server, rediSchema, vksSchema);
  if (s.action == "readwrite") b.index_candidate = newIndex(s, server, rediSchema, vksSchema);
  return b;
}

Inputs PrepareInputs(const Settings& s, Index& index) {
  Inputs in;
  if (s.action == "search" || s.action == "readwrite") in.queries = loadQueries(s);
  if (s.action == "write" || s.action == "readwrite") in.docs = prepareDocuments(s, index);
  return in;
}

RunOutcome Run(const Settings& s, Backends& backends, Inputs& inputs, WallRelease& release) {
  if (s.action.empty()) return {};
  interrupt::Arm([&backends] {
    for (Index* index : {backends.index.get(), backends.index_candidate.get()})
      if (index != nullptr)
        if (ConnSet* conns = index->Connections()) conns->ShutDown();
  });
  RunOutcome ran;
  std::vector<ResultRow>& rows = ran.rows;
  if (s.action == "write") rows = RunWrite(s, *backends.index, *inputs.docs, &release);
  if (s.action == "search" && s.slo.empty())
    rows = RunSearch(s, *backends.index, *inputs.queries, &release);
  if (s.action == "search" && !s.slo.empty())
    ran = RunCapacity(s, *backends.index, *inputs.queries, &release);
  if (s.action == "readwrite")
    rows = RunReadWrite(s, *backends.index, *backends.index_candidate, *inputs.docs,
                        *inputs.queries, &release);
  interrupt::Disarm();
  return ran;
}

std::vector<ResultRow> RunWrite(const Settings& s, Index& index, DocumentQueue& docs,
                                WallRelease* release) {
  Log("Start to benchmark write \n");
  const bool keep = !s.resultsFile.empty();
  const std::uint64_t rate = s.share.Of(s.writeRate);
  const auto gauges =
      sideOf("write", s.concurrency, {.plannedOps = docs.Count(), .targetRate = rate});
  const auto line = show({gauges.get()});
  std::vector<ResultRow> rows;
  const CpuTime cpu = ProcessCpuTime();
  append(counted_benchmark("write", s.concurrency, docs.Count(), benchWrite(index, docs),
                           {.rate = rate,
                            .keepResults = keep,
                            .side = gauges.get(),
                            .release = release,
                            .scheduleOffsetNs = scheduleOffset(s.share, s.writeRate)}),
         &rows);
  stampCpu(cpu, &rows);
  return rows;
}

std::vector<ResultRow> RunSearch(const Settings& s, Index& index, QuerySet& queries,
                                 WallRelease* release) {
  Log(s.queriesFile.empty() ? "Start to benchmark search for query " + s.query + " \n"
                            : "Start to benchmark search for the " +
                                  std::to_string(queries.Size()) + " queries of file " +
                                  s.queriesFile + " \n");
  const bool keep = !s.resultsFile.empty();
  const std::uint64_t searches = s.share.Of(s.maxCount);
  const std::uint64_t rate = s.share.Of(s.rate);
  const auto gauges = sideOf("search", s.concurrency, {.plannedOps = searches, .targetRate = rate});
  const auto groups = categoryGroups(queries);
  std::vector<ResultRow> rows;
  {
    const auto line = show({gauges.get()});
    const CpuTime cpu = ProcessCpuTime();
    RunResult result = counted_benchmark("search", s.concurrency, searches,
                                         benchSearch(index, queries, s.analyzer),
                                         {.rate = rate,
                                          .warmupSeconds = s.warmup,
                                          .keepResults = keep,
                                          .side = gauges.get(),
                                          .tagCount = queryTags(s, queries),
                                          .release = release,
                                          .scheduleOffsetNs = scheduleOffset(s.share, s.rate),
                                          .groups = groups.get()});
    attachCategories(&result, groups.get(), keep);
    append(std::move(result), &rows);
    stampCpu(cpu, &rows);
  }  // the line erased before the log line below
  logMatched(s, queries);
  return rows;
}

std::vector<ResultRow> RunReadWrite(const Settings& s, Index& index, Index& index_candidate,
                                    DocumentQueue& docs, QuerySet& queries, WallRelease* release) {
  Log("Start to benchmark readwrite \n");
  const Operation benchWriteFunc = benchWrite(index, docs);
  const Operation benchSearchFunc = benchSearch(index_candidate, queries, s.analyzer);
  // The current time (or the start time) plus -d seconds, in whole Unix
  // seconds: the same as adding in nanoseconds and dropping the fraction
  // afterwards.
  const auto nowSeconds = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  const std::int64_t startSecond =
      s.startAtNs ? *s.startAtNs / 1'000'000'000 - (*s.startAtNs % 1'000'000'000 < 0 ? 1 : 0)
                  : nowSeconds.count();
  const std::uint64_t endtime = static_cast<std::uint64_t>(startSecond) + s.testTime;
  const std::uint64_t writeRate = s.share.Of(s.writeRate);
  const std::uint64_t searchRate = s.share.Of(s.rate);
  const std::int64_t concurrency = s.concurrency;
  const bool keep = !s.resultsFile.empty();
  const std::int64_t endNs = MonoDeadline(endtime, WallClockOffset());
  const auto writeGauges = sideOf("write", concurrency, {.endNs = endNs, .targetRate = writeRate});
  const auto searchGauges =
      sideOf("search", concurrency, {.endNs = endNs, .targetRate = searchRate});
  const auto groups = categoryGroups(queries);
  RunResult written, searched;
  const CpuTime cpu = ProcessCpuTime();
  {
    const auto line = show({writeGauges.get(), searchGauges.get()});
    std::jthread writeSide([&] {
      written = timed_benchmark("write", concurrency, endtime, benchWriteFunc,
                                {.rate = writeRate,
                                 .keepResults = keep,
                                 .side = writeGauges.get(),
                                 .release = release,
                                 .scheduleOffsetNs = scheduleOffset(s.share, s.writeRate)});
    });
    std::jthread searchSide([&] {
      searched = timed_benchmark("search", concurrency, endtime, benchSearchFunc,
                                 {.rate = searchRate,
                                  .keepResults = keep,
                                  .side = searchGauges.get(),
                                  .tagCount = queryTags(s, queries),
                                  .release = release,
                                  .scheduleOffsetNs = scheduleOffset(s.share, s.rate),
                                  .groups = groups.get()});
    });
  }  // both sides joined here, then the line erased
  attachCategories(&searched, groups.get(), keep);
  // The write side's rows first, whichever table was printed first.
  std::vector<ResultRow> rows;
  append(std::move(written), &rows);
  append(std::move(searched), &rows);
  stampCpu(cpu, &rows);
  logMatched(s, queries);
  return rows;
}

RunOutcome RunCapacity(const Settings& s, Index& index, QuerySet& queries, WallRelease* release) {
  const Slo slo = ParseSlo(s.slo).value;  // refused at the start when it is no goal
  if (release != nullptr) (void)release->Wait();  // -start-at: the first probe not before it
  const std::string goal = PercentileName(slo.percentile) + " within " + DurationText(slo.boundNs);
  Log((s.queriesFile.empty()
           ? "Start to benchmark the search capacity for query " + s.query
           : "Start to benchmark the search capacity for the " + std::to_string(queries.Size()) +
                 " queries of file " + s.queriesFile) +
      " with " + goal + ": probes of " + std::to_string(s.probe) + "s, each after " +
      std::to_string(s.warmup) + "s of warm-up \n");
  const Operation search = benchSearch(index, queries, s.analyzer);
  const std::uint64_t tags = queryTags(s, queries);
  CapacitySearch state{.startRate = s.rate,
                       .probeNs = static_cast<std::int64_t>(s.probe) * 1'000'000'000};
  RunOutcome ran;
  CapacityResult capacity{.percentile = slo.percentile, .boundNs = slo.boundNs};
  CapacityStep step;
  for (step = NextCapacityStep(state); step.kind != CapacityStep::kDone;
       step = NextCapacityStep(state)) {
    const std::uint64_t rate = step.kind == CapacityStep::kProbe ? step.rate : 0;
    Probe p = runProbe(s, search, rate, step.lengthNs, tags);
    // Ctrl-C in the warm-up leaves nothing measured: no row.
    if (p.result.rows.empty() || (interrupt::Interrupted() && p.result.operationCount == 0)) break;
    const ProbeMeasure m = MeasureProbe(slo, rate, p.result, p.cpu.userS, p.cpu.systemS);
    ResultRow row = std::move(p.result.rows[0]);  // response times, or the closed loop's
    row.action = rate == 0 ? "search" : "search@" + std::to_string(rate);
    row.clientCpu = p.cpu;
    ran.rows.push_back(std::move(row));
    if (interrupt::Interrupted()) break;  // cut short: shown, not judged
    Log(ProbeLogText(slo, m, step.confirmation));
    const bool passed = rate != 0 && ProbePasses(slo, m);
    capacity.probes.push_back({.run = ran.rows.size() - 1,
                               .rate = rate == 0 ? std::nullopt : std::optional(rate),
                               .confirmation = step.confirmation,
                               .achieved = m.achieved,
                               .responseNs = m.responseNs,
                               .serviceNs = m.serviceNs,
                               .passed = rate == 0 ? std::nullopt : std::optional(passed)});
    if (rate == 0)
      state.peak = PeakRate(m.achieved);
    else
      state.probes.push_back({rate, step.confirmation, passed, m.responseNs});
  }
  logMatched(s, queries);
  printResultTable(ran.rows);
  if (step.kind != CapacityStep::kDone) return ran;  // interrupted: no verdict
  const CapacityOutcome& out = step.outcome;
  Log(CapacityVerdictText(slo, out, s.concurrency));
  capacity.verdict = CapacityVerdictName(out.verdict);
  if (out.verdict != CapacityVerdict::kNone) {
    capacity.rate = out.rate;
    capacity.confirmedS = static_cast<double>(out.confirmedNs) / 1e9;
  }
  ran.capacity = std::move(capacity);
  return ran;
}

void WriteResultsFile(const Settings& s, const flags::FlagSet& fs,
                      const std::vector<std::string>& args,
                      std::chrono::system_clock::time_point started, const RunOutcome& ran,
                      ServerInfo server, const QuerySet* queries, const WallRelease& release) {
  ResultsDocument doc;
  doc.toolVersion = SEARCHBENCH_VERSION;
  doc.started = started;
  doc.args = args;
  doc.settings = fs.Values();
  doc.host = ReadHostInfo();
  doc.server = std::move(server);
  doc.plan = ResultsPlan{.clients = s.share.count,
                         .client = s.share.index,
                         .startAtNs = s.startAtNs,
                         .releasedAtNs = release.ReleasedWallNs()};
  doc.runs = ran.rows;
  doc.capacity = ran.capacity;
  for (ResultRow& row : doc.runs)
    if (row.queries && queries != nullptr)
      for (std::size_t k = 0; k < row.queries->size() && k < queries->Size(); ++k)
        (*row.queries)[k].text = queries->At(k);
  if (queries != nullptr && queries->Categorized()) nameCategories(*queries, &doc.runs);
  if (Status written = WriteResults(s.resultsFile, doc); !written.Ok()) Fatal(written);
}

void EndInterrupted(const std::vector<ResultRow>& rows) {
  double seconds = 0;
  for (const ResultRow& row : rows) seconds = std::max(seconds, row.totalTime);
  char text[64];
  std::snprintf(text, sizeof text, "run interrupted after %.1f seconds", seconds);
  Log(text);
  Exit(interrupt::kStatus);
}

}  // namespace searchbench
