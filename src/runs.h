// runs.h: the steps of the program's run, in the order main takes them, and
// the three kinds of run.
//
//   PrepareProcess();
//   ... parse and check the settings (options.h) ...
//   Backends backends = Connect(s);                 // one index, two for readwrite
//   Inputs inputs = PrepareInputs(s, *backends.index);
//   RunOutcome ran = Run(s, backends, inputs);
//   ... WriteResultsFile, EndInterrupted, Exit(0) ...
//
// A step either returns what the next needs or ends the process: Refuse (a
// setting, status 1 or 2), Fatal (base/log.h, status 2), EndInterrupted
// (status 130). The process always ends through std::_Exit: no destructor
// runs, so the connections, documents and threads of a run end with the
// process instead of being torn down one by one (thousands of connections
// and a queue of millions of documents take seconds to free).
//
// Main thread only; a run starts its own workers and joins them.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engines/index.h"
#include "flags/flags.h"
#include "input/document.h"
#include "input/queries.h"
#include "options.h"
#include "run/benchmark.h"
#include "stats/results.h"

namespace searchbench {

// Descriptors 0 to 2 taken before anything else opens a file; SIGPIPE
// ignored (a closed peer is a write error); the open-file limit raised (a
// read-write run at -c 1000 needs 2,000 sockets).
void PrepareProcess();

// Ends the process with status.
[[noreturn]] void Exit(int status);

// Logs the refusal (and writes fs's usage text when it asks for it), then
// ends the process with its status.
[[noreturn]] void Refuse(const Refusal& refusal, const flags::FlagSet& fs);

// The back ends of a run, each with one connection per worker:
// index_candidate only for a read-write run (its searchers).
struct Backends {
  std::unique_ptr<Index> index;
  std::unique_ptr<Index> index_candidate;
};

// Builds both index schemas, makes the TLS context when asked, and connects
// the back end of the -e engine (twice for a read-write run). Failures are
// fatal.
Backends Connect(const Settings& s);

// What a run sends: the queries of a run with searches (the -queries file,
// or the -q text), and the documents of a run with writes.
struct Inputs {
  std::unique_ptr<QuerySet> queries;
  std::unique_ptr<DocumentQueue> docs;
};

// Loads the queries (a file without one is refused) and the documents (up
// to -n, or -d × 20000 for a read-write run, with a status line on a
// terminal), then drops the index and creates it again (with -client, only
// client 0 does). Failures are fatal.
Inputs PrepareInputs(const Settings& s, Index& index);

// When the run's workers are released (run/benchmark.h): at -start-at, or
// as soon as they are ready; the two sides of a read-write run together.
std::unique_ptr<WallRelease> NewRelease(const Settings& s);

// What a run leaves for the results file.
struct RunOutcome {
  std::vector<ResultRow> rows;             // the rows of the tables printed, in order
  std::optional<CapacityResult> capacity;  // how a capacity search (-slo) ended
};

// Runs the -t benchmark (a search run with -slo: the capacity search) and
// returns the rows of the tables it printed (a read-write run: the write
// side's first), nothing for no -t. From the first worker's start to the
// last one's end, Ctrl-C ends the run as if its time were up
// (base/interrupt.h): the calls in flight are given up by shutting the back
// ends' connections down. The workers are released by release (NewRelease).
// Each row holds the client's CPU time over its run.
RunOutcome Run(const Settings& s, Backends& backends, Inputs& inputs, WallRelease& release);

// The kinds of run; each prints its tables and logs what it must. With
// -client, each runs this client's share: of -n, of the rates (the schedule
// offset to interleave with the other clients'), of the documents (loaded
// so) and of the queries (QuerySet::SetShare). release: as in RunOptions,
// or null to release at once.
std::vector<ResultRow> RunWrite(const Settings& s, Index& index, DocumentQueue& docs,
                                WallRelease* release = nullptr);
std::vector<ResultRow> RunSearch(const Settings& s, Index& index, QuerySet& queries,
                                 WallRelease* release = nullptr);
std::vector<ResultRow> RunReadWrite(const Settings& s, Index& index, Index& index_candidate,
                                    DocumentQueue& docs, QuerySet& queries,
                                    WallRelease* release = nullptr);
// The capacity search (-slo, run/capacity.h): probes of -probe seconds, each
// after -warmup seconds recorded nowhere, on the run's workers, connections
// and queries; a log line per probe, then one table (the closed-loop probe's
// row "search", then "search@R" for each rated probe, its response times, in
// the order run) and the verdict. Ctrl-C ends it after the probe it cuts
// short, with that probe's row but no verdict. The first probe waits for
// release (when given).
RunOutcome RunCapacity(const Settings& s, Index& index, QuerySet& queries,
                       WallRelease* release = nullptr);

// Writes the results file of the rows printed; a file that cannot be
// written is fatal. queries: the run's queries, named in the rows that have
// figures by query (or null). release: the run's, for the plan's release
// time.
void WriteResultsFile(const Settings& s, const flags::FlagSet& fs,
                      const std::vector<std::string>& args,
                      std::chrono::system_clock::time_point started, const RunOutcome& ran,
                      ServerInfo server, const QuerySet* queries, const WallRelease& release);

// After a run that Ctrl-C ended: logs "run interrupted after N seconds" (the
// longest row's time) and ends the process with status 130.
[[noreturn]] void EndInterrupted(const std::vector<ResultRow>& rows);

}  // namespace searchbench
