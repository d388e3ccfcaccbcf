// searchbench: benchmarks a full-text search engine inside a Redis-protocol
// server. main reads as the run: parse, check, build the schemas, connect,
// check the query, prepare documents, run, exit.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "run/benchmark.h"
#include "engines/connset.h"
#include "input/document.h"
#include "flags/flags.h"
#include "base/interrupt.h"
#include "input/loaddocument.h"
#include "base/log.h"
#include "operations.h"
#include "options.h"
#include "run/pacing.h"
#include "run/progress.h"
#include "input/queries.h"
#include "engines/redisearch.h"
#include "engines/serverinfo.h"
#include "resp/resp.h"
#include "stats/results.h"
#include "resp/tls.h"
#include "engines/vesksearch.h"

using namespace searchbench;  // the program's library

namespace {

// Descriptors 0 to 2 are taken before anything else opens a file; a closed
// peer must show up as a write error, never as a signal; and a read-write run
// at -c 1000 needs 2,000 sockets.
void PrepareProcess() {
  OpenStandardDescriptors();
  ::signal(SIGPIPE, SIG_IGN);
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

[[noreturn]] void Exit(int status) { std::_Exit(status); }

// Words after the options are ignored, but a dash among them after parsing
// stopped at a word is most likely an option cut off by an unquoted query
// (-q river delta -n 10): refused as a parse error, before anything runs.
void RefuseOptionsAfterWord(const flags::FlagSet& fs) {
  if (!fs.StoppedAtWord()) return;
  const std::vector<std::string>& rest = fs.Args();
  for (const std::string& arg : rest) {
    if (arg.empty() || arg[0] != '-') continue;
    const std::string text = "flag provided after non-flag argument " + flags::Quote(rest[0]) +
                             ": " + arg + " (quote a query of several words)\n" + fs.Usage();
    WriteAll(2, text);
    Exit(2);
  }
}

// The longest read-write run whose length in nanoseconds, and whose document
// count (20,000 a second), still fit 64 bits.
constexpr std::uint64_t kMaxTestTime =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 1000000000ULL;

// Where and as whom every connection goes.
struct Server {
  resp::Endpoint endpoint;
  Credentials login;
};

// Plain, or TLS with the context made once for all connections: a TLS file
// that cannot be used is fatal.
Server ServerOf(const Settings& s) {
  Server server{s.addr, {s.user, s.password}};
  if (!s.tls) return server;
  if (s.insecure) Log("TLS: the server's certificate is not checked (-insecure)");
  auto [tls, err] = resp::NewTlsContext({.caFile = s.cacert,
                                         .certFile = s.cert,
                                         .keyFile = s.key,
                                         .serverName = s.sni,
                                         .verify = !s.insecure});
  if (!err.Ok()) Fatal(StatusOf(err));
  server.endpoint.tls = std::move(tls);
  return server;
}

std::unique_ptr<Index> NewIndex(const Settings& s, const Server& server,
                                const std::shared_ptr<const std::vector<std::string>>& rediSchema,
                                const std::string& vksSchema) {
  auto [index, err] =
      s.engine == "redisearch"
          ? NewRediSearchIndex(server.endpoint, server.login, s.engine, rediSchema, s.concurrency)
          : NewVeskSearchIndex(server.endpoint, server.login, s.engine, vksSchema, s.concurrency);
  if (!err.Ok()) Fatal(err);
  return std::move(index);
}

// Loads the document queue and drops and re-creates the index.
std::unique_ptr<DocumentQueue> PrepareDocuments(const Settings& s, Index& index) {
  if (s.wikiFileName.empty() && s.bigJsonFile.empty()) {
    Log("wikiFileName not set");
    Exit(1);
  }
  std::uint64_t docCnt = s.maxCount;
  if (s.action == "readwrite") {
    if (s.testTime > kMaxTestTime) {
      Log("testTime (-d) too large: " + std::to_string(s.testTime) + " seconds; at most " +
          std::to_string(kMaxTestTime));
      Exit(1);
    }
    docCnt = s.testTime * 20000;
  }
  const bool bigJson = !s.bigJsonFile.empty();
  const std::string& path = bigJson ? s.bigJsonFile : s.wikiFileName;
  Log((bigJson ? "Start to load json documents from file "
               : "Start to load wiki documents from file ") +
      path + " \n");
  // On a terminal, a status line follows the load.
  const bool shown = ::isatty(STDERR_FILENO) == 1;
  LoadCounter counter;
  LoadCounter* const counting = shown ? &counter : nullptr;
  std::unique_ptr<progress::Progress> line;
  if (shown) {
    const std::int64_t start = progress::MonoNs();
    line = std::make_unique<progress::Progress>([&counter, start](std::int64_t nowNs) {
      return progress::LoadingText(counter.bytesRead.load(std::memory_order_relaxed),
                                   counter.totalBytes.load(std::memory_order_relaxed),
                                   counter.docsQueued.load(std::memory_order_relaxed),
                                   nowNs - start);
    });
  }
  auto [docs, err] = bigJson ? LoadBigJsonDocumentFromFile(path, docCnt, s.overwrite, counting)
                             : LoadWikiDocumentFromFile(path, docCnt, s.overwrite, counting);
  line.reset();
  if (!err.Ok()) Fatal(err);
  Log("Successfully loaded " + std::to_string(docs->Count()) + " documents from file " + path +
      " \n");
  Log("Start to delete and re-create index " + s.engine + " \n");
  (void)index.Drop();  // whatever the server says, the create decides
  if (Status created = index.Create(); !created.Ok()) Fatal(created);
  return std::move(docs);
}

// True when any measurement option is given; without them every line the
// program writes stays as it always was.
bool Measuring(const Settings& s) {
  return s.rate != 0 || s.writeRate != 0 || !s.queriesFile.empty() || s.warmup != 0;
}

// Refusals of the measurement options, before any connection.
void CheckMeasureOptions(const Settings& s) {
  auto refuse = [](const std::string& text) {
    Log(text);
    Exit(1);
  };
  if (s.rate > kMaxRate)
    refuse("-rate above " + std::to_string(kMaxRate) + " operations per second");
  if (s.writeRate > kMaxRate)
    refuse("-write-rate above " + std::to_string(kMaxRate) + " operations per second");
  if (!s.query.empty() && !s.queriesFile.empty()) refuse("-q and -queries are mutually exclusive");
  if (s.warmup != 0 && s.action != "search") refuse("-warmup applies to search runs");
}

// The queries of a search or read-write run: the -queries file, or the -q
// text. Refuses a missing query (with the usage text) and a file without one.
std::unique_ptr<QuerySet> Queries(const Settings& s, const flags::FlagSet& fs) {
  if (!s.queriesFile.empty()) {
    auto [queries, err] = LoadQueries(s.queriesFile);
    if (!err.Ok()) Fatal(err);
    if (queries->Size() == 0) {
      Log("no query in " + s.queriesFile);
      Exit(1);
    }
    return std::move(queries);
  }
  if (s.query.empty()) {
    Log("search query not set");
    WriteAll(2, fs.Usage());
    Exit(1);
  }
  return std::make_unique<QuerySet>(std::vector<std::string>{s.query});
}

// After a run with searches: what the server said the queries matched. A
// query that matches nothing measures nothing, so that is said outright.
void LogMatched(const Settings& s, const QuerySet& queries) {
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

// With -queries and -results, a search run keeps each search's query beside
// its latency, for the figures by query: the number of queries; else 0.
std::uint64_t QueryTags(const Settings& s, const QuerySet& queries) {
  return s.queriesFile.empty() || s.resultsFile.empty() ? 0 : queries.Size();
}

// A printed row and what the results file shows beyond it.
using KeptRow = std::pair<ResultRow, RowDetail>;

// Writes the results file of the rows printed; a file that cannot be
// written is fatal.
// queries: the searches' queries, named in the rows that have figures by
// query.
void WriteResultsFile(const Settings& s, const flags::FlagSet& fs, int argc, char** argv,
                      std::chrono::system_clock::time_point started, std::vector<KeptRow>& rows,
                      ServerInfo server, const QuerySet* queries) {
  ResultsDocument doc;
  doc.toolVersion = SEARCHBENCH_VERSION;
  doc.started = started;
  doc.args.assign(argv, argv + argc);
  doc.settings = fs.Values();
  doc.host = ReadHostInfo();
  doc.server = std::move(server);
  for (auto& [row, detail] : rows) {
    ResultsRun run;
    run.action = row.action;
    run.metrics = row.metrics;
    run.timeS = row.totalTime;
    run.qps = row.qps;
    if (row.targetRate != 0) run.targetRate = static_cast<double>(row.targetRate);
    run.histogram = std::move(detail.histogram);
    run.timeline = std::move(detail.timeline);
    if (queries && !detail.byTag.empty()) {
      for (std::size_t k = 0; k < detail.byTag.size() && k < queries->Size(); ++k)
        detail.byTag[k].text = queries->At(k);
      run.queries = std::move(detail.byTag);
    }
    doc.runs.push_back(std::move(run));
  }
  if (Status written = WriteResults(s.resultsFile, doc); !written.Ok()) Fatal(written);
}

// The status line's side of a run, made only when standard error is a
// terminal (the only place the line is drawn): elsewhere there is none, and
// the workers publish nothing.
std::unique_ptr<progress::Side> SideOf(const std::string& action, std::int64_t workers,
                                       progress::Side::Plan plan) {
  if (::isatty(STDERR_FILENO) != 1) return nullptr;
  return std::make_unique<progress::Side>(action, std::max<std::int64_t>(workers, 0), plan);
}

// The status line over the sides that exist, while it lives.
std::unique_ptr<progress::Progress> Show(std::vector<progress::Side*> sides) {
  std::vector<const progress::Side*> shown;
  for (progress::Side* side : sides)
    if (side != nullptr) shown.push_back(side);
  if (shown.empty()) return nullptr;
  return std::make_unique<progress::Progress>(std::move(shown));
}

// The rows of a run for the results file.
void Keep(RunResult result, std::vector<KeptRow>* rows) {
  for (std::size_t i = 0; i < result.rows.size(); ++i)
    rows->emplace_back(std::move(result.rows[i]),
                       i < result.details.size() ? std::move(result.details[i]) : RowDetail{});
}

void RunReadWrite(const Settings& s, Index& index, Index& index_candidate, DocumentQueue& docs,
                  QuerySet& queries, std::vector<KeptRow>* rows) {
  Log("Start to benchmark readwrite \n");
  const Operation benchWriteFunc = benchWrite(index, docs);
  const Operation benchSearchFunc = benchSearch(index_candidate, queries, s.analyzer);
  // The current time plus -d seconds, in whole Unix seconds: the same as
  // adding in nanoseconds and dropping the fraction afterwards.
  const auto nowSeconds = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  const std::uint64_t endtime = static_cast<std::uint64_t>(nowSeconds.count()) + s.testTime;
  const std::int64_t concurrency = s.concurrency;
  const bool keep = !s.resultsFile.empty();
  const std::int64_t endNs = monoDeadline(endtime, wallClockOffset());
  const auto writeGauges =
      SideOf("write", concurrency, {.endNs = endNs, .targetRate = s.writeRate});
  const auto searchGauges = SideOf("search", concurrency, {.endNs = endNs, .targetRate = s.rate});
  RunResult written, searched;
  {
    const auto line = Show({writeGauges.get(), searchGauges.get()});
    std::jthread writeSide([&] {
      written =
          timed_benchmark("write", concurrency, endtime, benchWriteFunc,
                          {.rate = s.writeRate, .keepResults = keep, .side = writeGauges.get()});
    });
    std::jthread searchSide([&] {
      searched = timed_benchmark("search", concurrency, endtime, benchSearchFunc,
                                 {.rate = s.rate,
                                  .keepResults = keep,
                                  .side = searchGauges.get(),
                                  .tags = QueryTags(s, queries)});
    });
  }  // both sides joined here, then the line erased
  // The write side's rows first, whichever table was printed first.
  Keep(std::move(written), rows);
  Keep(std::move(searched), rows);
  LogMatched(s, queries);
}

}  // namespace

int main(int argc, char** argv) {
  interrupt::Watch();  // before any other thread
  const auto started = std::chrono::system_clock::now();
  PrepareProcess();
  Settings s;
  flags::FlagSet fs(argc > 0 ? argv[0] : "searchbench");
  RegisterOptions(fs, s);
  fs.ParseOrExit(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  RefuseOptionsAfterWord(fs);
  PasswordFromEnvironment(fs, std::getenv(kPasswordVariable), s);

  if (s.help != "help") {
    WriteAll(2, fs.Usage());
    Exit(0);
  }
  if (s.addr.empty()) {
    Log("Network address not set");
    Exit(1);
  }
  if (resp::InvalidPort(s.addr)) Fatal(Status::Error("invalid port in " + s.addr));
  if (const std::string refused = CheckTlsOptions(s); !refused.empty()) {
    Log(refused);
    Exit(1);
  }

  const std::string compressThresholdStr = std::to_string(s.compressThreshold);
  const std::string vksSchema = BuildVksSchema(s.analyzer, compressThresholdStr);
  const auto rediSchema =
      std::make_shared<const std::vector<std::string>>(BuildRediSchema(s.analyzer));

  if (s.engine != "redisearch" && s.engine != "vesksearch") {
    Log("Unknown engine type");
    Exit(1);
  }
  if (!s.action.empty() && s.action != "write" && s.action != "search" && s.action != "readwrite") {
    Log("Unknown benchmark type");
    Exit(1);
  }
  CheckMeasureOptions(s);
  if (!s.resultsFile.empty()) {
    if (Status writable = CheckResultsPath(s.resultsFile); !writable.Ok()) {
      Log(writable.Text());
      Exit(1);
    }
  }
  const bool keep = !s.resultsFile.empty();
  std::vector<KeptRow> rows;  // what the results file holds
  const Server server = ServerOf(s);
  std::unique_ptr<Index> index = NewIndex(s, server, rediSchema, vksSchema);
  std::unique_ptr<Index> index_candidate;
  if (s.action == "readwrite") index_candidate = NewIndex(s, server, rediSchema, vksSchema);

  // Before any document is loaded or the index dropped.
  std::unique_ptr<QuerySet> queries;
  if (s.action == "search" || s.action == "readwrite") queries = Queries(s, fs);

  std::unique_ptr<DocumentQueue> docs;
  if (s.action == "write" || s.action == "readwrite") docs = PrepareDocuments(s, *index);

  // Asked before the run: an interrupted run leaves connection 0 shut down.
  ServerInfo serverInfo;
  if (keep && !s.action.empty()) serverInfo = AskServer(*index);
  // From here on, Ctrl-C ends the run as if its time were up: the calls in
  // flight are given up by shutting their connections down.
  if (!s.action.empty()) {
    interrupt::Arm([&index = *index, candidate = index_candidate.get()] {
      if (const ConnSet* c = index.Connections()) c->ShutDown();
      if (candidate != nullptr)
        if (const ConnSet* c = candidate->Connections()) c->ShutDown();
    });
  }
  if (s.action == "write") {
    Log("Start to benchmark write \n");
    const auto gauges =
        SideOf("write", s.concurrency, {.plannedOps = docs->Count(), .targetRate = s.writeRate});
    const auto line = Show({gauges.get()});
    Keep(counted_benchmark("write", s.concurrency, docs->Count(), benchWrite(*index, *docs),
                           {.rate = s.writeRate, .keepResults = keep, .side = gauges.get()}),
         &rows);
  } else if (s.action == "search") {
    Log(s.queriesFile.empty()
            ? "Start to benchmark search for query " + s.query + " \n"
            : "Start to benchmark search for the " + std::to_string(queries->Size()) +
                  " queries of file " + s.queriesFile + " \n");
    const auto gauges =
        SideOf("search", s.concurrency, {.plannedOps = s.maxCount, .targetRate = s.rate});
    {
      const auto line = Show({gauges.get()});
      Keep(counted_benchmark("search", s.concurrency, s.maxCount,
                             benchSearch(*index, *queries, s.analyzer),
                             {.rate = s.rate,
                              .warmupSeconds = s.warmup,
                              .keepResults = keep,
                              .side = gauges.get(),
                              .tags = QueryTags(s, *queries)}),
           &rows);
    }
    LogMatched(s, *queries);
  } else if (s.action == "readwrite") {
    RunReadWrite(s, *index, *index_candidate, *docs, *queries, &rows);
  }
  interrupt::Disarm();
  if (keep && !s.action.empty())
    WriteResultsFile(s, fs, argc, argv, started, rows, std::move(serverInfo), queries.get());
  if (interrupt::Interrupted()) {
    double seconds = 0;
    for (const auto& kept : rows) seconds = std::max(seconds, kept.first.totalTime);
    char text[64];
    std::snprintf(text, sizeof text, "run interrupted after %.1f seconds", seconds);
    Log(text);
    Exit(interrupt::kStatus);
  }
  // Connections and documents end with the process.
  Exit(0);
}
