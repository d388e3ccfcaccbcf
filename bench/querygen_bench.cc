// querygen_bench: how long searchbench-queries takes to make a query set
// from a dump, against the write run's load of the same dump.
//
//   wikigen --size 200M -o /tmp/abstracts.xml
//   querygen_bench /tmp/abstracts.xml [rounds]
//
// In one run, with the file in the page cache, the best of `rounds`
// (default 5) of each, taken in turn:
//   - the write run's load: LoadWikiDocumentFromFile, every document
//     rendered and queued;
//   - the query set: ReadCorpus (the same loader handing over fields, the
//     words counted, the terms banded, the postings gathered), then
//     MakeQuerySet (100 a category, RediSearch) and FormatQueryFile.
// Prints both, elapsed and CPU time, and PASS or FAIL for the target: the
// query set within twice the load's elapsed time. The query set's reading
// and counting take two threads (ReadCorpus), so its CPU time, also
// printed, is the sum of both; on a machine whose cores are busy with other
// work the second thread cannot run beside the first, and elapsed time
// tends to the CPU time. Exits 1 when the target is missed.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "best_time.h"
#include "input/loaddocument.h"
#include "querygen.h"

using namespace searchbench;  // the program's library

namespace {

void Die(const Status& s) {
  std::fprintf(stderr, "%s\n", s.Text().c_str());
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: querygen_bench DUMP.xml [rounds]\n");
    return 2;
  }
  const std::string path = argv[1];
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;

  std::uint64_t docs = 0;
  std::uint32_t corpusDocs = 0;
  std::size_t terms = 0, queries = 0, bytes = 0;
  Time load, generate, unused;
  for (int r = 0; r <= rounds; ++r) {  // round 0 puts the file in the page cache
    Measure(
        [&] {
          auto [queue, err] = LoadWikiDocumentFromFile(path, UINT64_MAX, 0);
          if (!err.Ok()) Die(err);
          docs = queue->Count();
        },
        r == 0 ? &unused : &load);
    Measure(
        [&] {
          Corpus corpus;
          if (Status s = ReadCorpus(path, &corpus); !s.Ok()) Die(s);
          const QuerySetPlan plan = MakeQuerySet(corpus, QueryDialect::kRediSearch, 100, 1);
          bytes = FormatQueryFile(plan.queries).size();
          queries = plan.queries.size();
          corpusDocs = corpus.Documents();
          terms = corpus.Terms();
        },
        r == 0 ? &unused : &generate);
  }
  std::printf("dump          %s: %llu documents, %zu terms\n", path.c_str(),
              static_cast<unsigned long long>(docs), terms);
  std::printf("                 elapsed       CPU\n");
  std::printf("write load      %7.3f s  %7.3f s\n", load.wall, load.cpu);
  std::printf("query set       %7.3f s  %7.3f s   (%zu queries, %zu bytes)\n", generate.wall,
              generate.cpu, queries, bytes);
  std::printf("query set / write load: %.2fx elapsed, %.2fx CPU\n", generate.wall / load.wall,
              generate.cpu / load.cpu);
  bool ok = corpusDocs == docs;
  std::printf("%s  the query set reads the documents the write load queues\n",
              ok ? "PASS" : "FAIL");
  const bool fast = generate.wall <= 2 * load.wall;
  std::printf("%s  query set within twice the write load (elapsed)\n", fast ? "PASS" : "FAIL");
  return ok && fast ? 0 : 1;
}
