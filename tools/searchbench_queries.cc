// searchbench-queries: writes a query set made from a dump, by category, for
// `searchbench -queries FILE`.
//
//   searchbench-queries -f abstracts.xml.zst [-e redisearch|vesksearch]
//                       [-per 100] [-seed 1] [-n 0] [-o queries.txt]
//
// Reads the dump through the write run's loader and filter (so its
// documents are those a write run sends; with -n N, those of a write run
// with -n N), bands the terms by document frequency and writes per
// queries of each category the engine's query syntax expresses
// (querygen.h): "#searchbench-queries 1", then
// "category<TAB>query" a line, to FILE or standard output. The same dump and
// seed give the same bytes. Standard error tells the bands and anything
// left out. Exit status: 0 written; 2 for a bad option (with the usage
// text), a dump that cannot be read, no query at all, or a failed write.

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "flags/flags.h"
#include "querygen.h"

using namespace searchbench;  // the program's library

namespace {

constexpr const char* kName = "searchbench-queries";

int Fail(const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", kName, text.c_str());
  return 2;
}

int Refuse(const flags::FlagSet& fs, const std::string& text) {
  std::fprintf(stderr, "%s\n%s", text.c_str(), fs.Usage().c_str());
  return 2;
}

// Writes bytes to path ("" or "-": standard output); "" on success, else why not.
std::string WriteAll(const std::string& path, const std::string& bytes) {
  const bool toStdout = path.empty() || path == "-";
  FILE* f = toStdout ? stdout : std::fopen(path.c_str(), "wb");
  if (f == nullptr) return "open " + path + ": " + std::strerror(errno);
  const bool wrote = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  const int err = errno;
  const bool closed = toStdout ? std::fflush(f) == 0 : std::fclose(f) == 0;
  if (!wrote || !closed)
    return "write " + (toStdout ? std::string("standard output") : path) + ": " +
           std::strerror(wrote ? errno : err);
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  flags::FlagSet fs(argv[0]);
  std::string dump, engine, out;
  std::uint64_t per = 0, seed = 0, maxDocs = 0;
  fs.String(&dump, "f", "", "dump to read: Wikipedia abstract XML, plain, gzip or zstd (required)");
  fs.String(&engine, "e", "redisearch",
            "query syntax: redisearch (every category) or vesksearch (terms and conjunctions)");
  fs.Uint64(&per, "per", 100, "queries of each category");
  fs.Uint64(&seed, "seed", 1, "seed of the draws: the same dump and seed give the same file");
  fs.String(&out, "o", "", "file to write (default: standard output)");
  fs.Uint64(&maxDocs, "n", 0,
            "read only the first N documents, those a write run with -n N loads (0: all)");
  fs.ParseOrExit({argv + 1, argv + argc});
  if (!fs.Args().empty()) return Refuse(fs, "unexpected argument: " + flags::Quote(fs.Args()[0]));
  if (dump.empty()) return Refuse(fs, "no dump: -f DUMP is required");
  QueryDialect dialect;
  if (engine == "redisearch") {
    dialect = QueryDialect::kRediSearch;
  } else if (engine == "vesksearch") {
    dialect = QueryDialect::kVeskSearch;
  } else {
    return Refuse(fs, "invalid value " + flags::Quote(engine) +
                          " for flag -e: want redisearch or vesksearch");
  }
  constexpr std::uint64_t kMostPer = 1000000;
  if (per == 0 || per > kMostPer)
    return Refuse(fs, "invalid value " + std::to_string(per) + " for flag -per: want 1 to " +
                          std::to_string(kMostPer));

  Corpus corpus;
  if (Status s = ReadCorpus(dump, &corpus, maxDocs == 0 ? UINT64_MAX : maxDocs); !s.Ok())
    return Fail(s.Text());
  std::fprintf(stderr,
               "%s: %" PRIu32 " documents, %zu terms; most frequent term in %" PRIu32
               " documents; banded High %zu, Med %zu, Low %zu\n",
               kName, corpus.Documents(), corpus.Terms(), corpus.MaxDf(),
               corpus.BandTerms(Band::kHigh).size(), corpus.BandTerms(Band::kMed).size(),
               corpus.BandTerms(Band::kLow).size());

  QuerySetPlan plan = MakeQuerySet(corpus, dialect, per, seed);
  for (const std::string& note : plan.notes) std::fprintf(stderr, "%s: %s\n", kName, note.c_str());
  if (plan.queries.empty()) return Fail("no query can be made from " + dump);
  if (const std::string err = WriteAll(out, FormatQueryFile(plan.queries)); !err.empty())
    return Fail(err);
  return 0;
}
