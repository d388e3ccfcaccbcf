// End to end: runs at a target rate (-rate, -write-rate), query files
// (-queries) and the warm-up (-warmup), against a real redis-server with
// RediSearch 1.2, the reference server and the recording RESP fixture.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "fixture/redis_server.h"
#include "fixture/result_table.h"
#include "fixture/run_program.h"
#include "fixture/scripted_server.h"
#include "fixture/temp_dir.h"

namespace searchbench {

namespace {

using namespace std::chrono_literals;
using fixture::Answer;
using fixture::Request;
using fixture::RunProgram;
using fixture::TempDir;

// A duration cell of the table ("1.01s", "8.2ms", "512µs", "1m2.5s") in
// seconds.
double Seconds(std::string text) {
  // Reads a number with stod, then matches the unit that follows it, and repeats until the text is
  // used up. For example, "1m2.5s" reads 1, matches "m" for 60, then reads 2.5 and matches "s",
  // giving 62.5. "ms" is listed before "m", so "8.2ms" gives 0.0082 and not 8.2 minutes. "µs" is
  // compared byte for byte as a multi-byte prefix.
  double total = 0;
  while (!text.empty()) {
    std::size_t used = 0;
    const double v = std::stod(text, &used);
    text.erase(0, used);
    const struct {
      const char* unit;
      double scale;
    } kUnits[] = {{"ns", 1e-9}, {"µs", 1e-6}, {"ms", 1e-3}, {"s", 1}, {"m", 60}, {"h", 3600}};
    bool found = false;
    for (const auto& u : kUnits)
      if (text.rfind(u.unit, 0) == 0) {
        total += v * u.scale;
        text.erase(0, std::string(u.unit).size());
        found = true;
        break;
      }
    // When no unit matches, the unit text is still at the front. The loop stops here so that text
    // is not passed back to stod, and it returns the total read so far.
    if (!found) ADD_FAILURE() << "no unit in " << text;
    if (!found) break;
  }
  return total;
}
// Cell indexes in the order the table prints its columns. The duration columns start at kAvg.
enum Col { kAction, kSamples, kTime, kQps, kAvg, kP50, kP75, kP95, kP99, kP999, kMax };

// Rows from every table in the output go into one map, keyed by action. If two rows share an
// action, the later row replaces the earlier one.
std::map<std::string, fixture::TableRow> RowsByAction(const std::string& out) {
  std::map<std::string, fixture::TableRow> rows;
  for (auto& row : fixture::ParseTables(out)) rows[row.Action()] = row;
  return rows;
}

// The binary, the address and the engine come first, and the test's own options follow in the
// order given.
std::vector<std::string> Argv(const std::string& addr, const std::string& engine,
                              std::vector<std::string> extra) {
  std::vector<std::string> argv = {SEARCHBENCH_BIN, "-a", addr, "-e", engine};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

// ---- A real redis-server with RediSearch 1.2 ----

std::string Cli(const fixture::RedisServer& redis, std::vector<std::string> args) {
  // A nonzero exit of redis-cli records a non-fatal failure. Its standard output is returned
  // anyway, so callers that only need the side effect can ignore it.
  std::vector<std::string> argv = {"/usr/bin/redis-cli", "-p", std::to_string(redis.Port())};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = RunProgram(argv);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return r.out;
}

// A one-second stall of the server (DEBUG SLEEP 1 from another client) in
// the middle of a search run. At a target rate the response times show it:
// every search due in that second waited for it. The service times, and a
// closed-loop run, hide it in a few samples.
TEST(RateAgainstRedis, AStallShowsInResponseTimes) {
  // The debug command is enabled so that the DEBUG SLEEP sent by runWithStall is accepted.
  fixture::RedisServer redis({.redisearch = true, .extraArgs = {"--enable-debug-command", "yes"}});
  ASSERT_TRUE(redis.Running()) << redis.StartError();
  ASSERT_EQ(Cli(redis, {"FT.CREATE", "redisearch", "SCHEMA", "title", "TEXT", "abstract", "TEXT"}),
            "OK\n");
  ASSERT_EQ(Cli(redis, {"FT.ADD", "redisearch", "d1", "1.0", "FIELDS", "title", "Nile", "abstract",
                        "The river delta of the Nile"}),
            "OK\n");

  // Runs searchbench with extra, stalls the server stallAfter into the run,
  // and returns the rows.
  auto runWithStall = [&](std::vector<std::string> extra, std::chrono::milliseconds stallAfter) {
    // The stall is timed from the "Start to benchmark" log line, so it lands inside the measured
    // run and not during start-up. Cli blocks until the one-second sleep ends.
    fixture::BackgroundProgram p(Argv(redis.Addr(), "redisearch", std::move(extra)));
    EXPECT_TRUE(p.WaitForErr("Start to benchmark", 30s)) << p.Result().err;
    std::this_thread::sleep_for(stallAfter);
    Cli(redis, {"DEBUG", "SLEEP", "1"});
    EXPECT_TRUE(p.Wait(60s));
    const auto r = p.Result();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return RowsByAction(r.out);
  };

  // 16000 searches at 2000 a second take about 8 s, and the stall at 2 s falls in the middle.
  // About 2000 searches are due during the stalled second. The worst 1% (160 of them) were due
  // near its start and waited almost the whole second, so the response p99 reaches 0.5 s. Only the
  // 10 calls in flight took the stall in their service time. That is 10 of 16000, under 1%, so it
  // shows in the service max but not in its p99.
  auto rated =
      runWithStall({"-t", "search", "-q", "river", "-rate", "2000", "-n", "16000", "-c", "10"}, 2s);
  // A rated run prints two rows: "search" for response times and "search-service" for service
  // times.
  ASSERT_EQ(rated.size(), 2u);
  const double responseP99 = Seconds(rated["search"].cells[kP99]);
  const double serviceP99 = Seconds(rated["search-service"].cells[kP99]);
  std::cout << "rated: response p99 " << rated["search"].cells[kP99] << ", service p99 "
            << rated["search-service"].cells[kP99] << "\n";
  EXPECT_GE(responseP99, 0.5);
  EXPECT_LT(serviceP99, 0.5);
  EXPECT_EQ(rated["search"].Samples(), 16000);
  EXPECT_EQ(rated["search-service"].Samples(), 16000);
  EXPECT_GE(Seconds(rated["search-service"].cells[kMax]), 0.9);  // the stall is in there

  // Without -rate the run is closed-loop and prints a single row. Only the 10 calls in flight
  // during the stall see it, 10 of 60000 samples, so p99 stays under 0.5 s while max shows the
  // second.
  auto closed = runWithStall({"-t", "search", "-q", "river", "-n", "60000", "-c", "10"}, 300ms);
  ASSERT_EQ(closed.size(), 1u);
  std::cout << "closed loop: p99 " << closed["search"].cells[kP99] << ", max "
            << closed["search"].cells[kMax] << "\n";
  EXPECT_LT(Seconds(closed["search"].cells[kP99]), 0.5);
  EXPECT_GE(Seconds(closed["search"].cells[kMax]), 0.9);
}

// ---- The reference server ----

class RateAgainstServer : public testing::Test {
 protected:
  void SetUp() override {
    // Each test needs the reference server running. The one document has "river" in its abstract,
    // so kQuery matches every copy that Load writes.
    ASSERT_TRUE(server_.Running()) << server_.StartError();
    doc_ = dir_.Write("doc.json", R"({"title":"River delta","abstract":"The river delta"})");
  }
  std::vector<std::string> Args(std::vector<std::string> extra) {
    return Argv(server_.Addr(), "vesksearch", std::move(extra));
  }
  // Writes `docs` copies of the document with 2 workers. The ASSERT here only returns from Load,
  // not from the calling test.
  void Load(int docs) {
    auto w = RunProgram(Args({"-t", "write", "-j", doc_, "-n", std::to_string(docs), "-c", "2"}));
    ASSERT_EQ(w.exitCode, 0) << w.err;
  }
  static constexpr const char* kQuery = R"({"query":{"match":{"abstract":"river"}}})";

  // The reference server is started through the same fixture as redis-server and is addressed with
  // the engine name "vesksearch".
  fixture::RedisServer server_{{.referenceServer = SEARCHBENCH_SERVER_BIN}};
  TempDir dir_;
  std::string doc_;
};

// 3000 searches at 1000 a second should take 3.0 s and run at 1000 a second, each within 3%. Both
// rows share the sample, time and rate columns, and only the latency columns differ. The 20 loaded
// copies are what the log reports as matched.
TEST_F(RateAgainstServer, SearchRunLastsNOverRate) {
  Load(20);
  auto r =
      RunProgram(Args({"-t", "search", "-q", kQuery, "-rate", "1000", "-n", "3000", "-c", "4"}));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto rows = fixture::ParseTables(r.out);
  ASSERT_EQ(rows.size(), 2u) << r.out;
  EXPECT_EQ(rows[0].Action(), "search");
  EXPECT_EQ(rows[1].Action(), "search-service");
  for (int col : {kSamples, kTime, kQps}) EXPECT_EQ(rows[0].cells[col], rows[1].cells[col]);
  EXPECT_EQ(rows[0].Samples(), 3000);
  EXPECT_NEAR(std::stod(rows[0].cells[kTime]), 3.0, 3.0 * 0.03);
  EXPECT_NEAR(std::stod(rows[0].cells[kQps]), 1000, 1000 * 0.03);
  // The server's total reaches the log.
  EXPECT_NE(r.err.find("the query matched 20 documents\n"), std::string::npos) << r.err;
}

// 1000 writes at 2000 a second should last 0.5 s, within 0.05 s.
TEST_F(RateAgainstServer, WriteRunAtWriteRate) {
  auto r =
      RunProgram(Args({"-t", "write", "-j", doc_, "-n", "1000", "-c", "4", "-write-rate", "2000"}));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto rows = fixture::ParseTables(r.out);
  ASSERT_EQ(rows.size(), 2u) << r.out;
  EXPECT_EQ(rows[0].Action(), "write");
  EXPECT_EQ(rows[1].Action(), "write-service");
  EXPECT_EQ(rows[0].Samples(), 1000);
  EXPECT_NEAR(std::stod(rows[0].cells[kTime]), 0.5, 0.05);
  // No search, so nothing is said of matches.
  EXPECT_EQ(r.err.find("matched"), std::string::npos) << r.err;
}

// -d 1 bounds the run by time, not by count. Each side prints its own table with a response row
// and a service row, giving four distinct actions.
TEST_F(RateAgainstServer, ReadWriteWithBothRatesPrintsFourRows) {
  auto r = RunProgram(Args({"-t", "readwrite", "-j", doc_, "-q", kQuery, "-d", "1", "-c", "2",
                            "-rate", "500", "-write-rate", "300"}));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto rows = RowsByAction(r.out);
  ASSERT_EQ(rows.size(), 4u) << r.out;
  // Two tables of two rows each.
  std::size_t tables = 0;
  // Each table has one header line containing "| ACTION", so counting those lines counts the
  // tables.
  for (std::size_t at = r.out.find("| ACTION"); at != std::string::npos;
       at = r.out.find("| ACTION", at + 1))
    ++tables;
  EXPECT_EQ(tables, 2u);
  EXPECT_EQ(rows["write"].cells[kSamples], rows["write-service"].cells[kSamples]);
  EXPECT_EQ(rows["search"].cells[kQps], rows["search-service"].cells[kQps]);
  // One or two seconds at 300 and 500 a second (the run ends with the next
  // whole second).
  EXPECT_GT(rows["write"].Samples(), 250);
  EXPECT_LT(rows["write"].Samples(), 2 * 300 + 10);
  EXPECT_GT(rows["search"].Samples(), 400);
  EXPECT_LT(rows["search"].Samples(), 2 * 500 + 10);
}

// Two workers cannot start a million searches a second. The run still completes with exit 0 and
// both rows, and says so on stderr.
TEST_F(RateAgainstServer, UnreachableRateIsSaidAndEndsWithZero) {
  Load(5);
  auto r = RunProgram(
      Args({"-t", "search", "-q", kQuery, "-rate", "1000000", "-n", "20000", "-c", "2"}));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(fixture::ParseTables(r.out).size(), 2u);
  const std::string err = fixture::StripLogPrefixes(r.err);
  const std::size_t at = err.find("target rate 1000000/s not held: achieved ");
  ASSERT_NE(at, std::string::npos) << err;
  // The search starts at `at`, so the advice must follow the "not held" line and not appear
  // elsewhere.
  EXPECT_NE(err.find("% of operations started over 1ms late (all 2 workers busy); raise -c or "
                     "lower the rate\n",
                     at),
            std::string::npos)
      << err;
}

// ---- The recording fixture ----

// Answers FT.SEARCH with a total of 0 for the query "none" and 7 otherwise.
Answer Searches(const Request& r) {
  // args[2] is the query text of "FT.SEARCH index query". The size check keeps a short FT.SEARCH
  // from reading past the arguments. The reply is an array holding only the match total.
  if (r.args[0] == "FT.SEARCH")
    return Answer::Reply(r.args.size() > 2 && r.args[2] == "none" ? "*1\r\n:0\r\n"
                                                                  : "*1\r\n:7\r\n");
  return Answer::Reply("+OK\r\n");
}

// Counts searches by their query text. Other commands are skipped.
std::map<std::string, int> QueriesSent(const fixture::ScriptedServer& server) {
  std::map<std::string, int> sent;
  for (const Request& r : server.Requests())
    if (r.args[0] == "FT.SEARCH") ++sent[r.args.at(2)];
  return sent;
}

// After dropping CRs and blank lines, the file holds 4 queries. 401 searches spread evenly gives
// 101, 100, 100 and 100, so the counts differ by at most 1. "none" is answered with 0, which gives
// the "1 of 4" warning.
TEST(QueryFile, EachLineInTurn) {
  fixture::ScriptedServer server(Searches);
  TempDir dir;
  // CRs before line feeds dropped, empty lines skipped, other bytes as given.
  const std::string path =
      dir.Write("q.txt", "river delta\r\n\n\r\nnone\n@title:nile \xff\xfe\nlast line");
  auto r = RunProgram(Argv(server.Addr(), "redisearch",
                           {"-t", "search", "-queries", path, "-n", "401", "-c", "3"}));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const auto sent = QueriesSent(server);
  ASSERT_EQ(sent.size(), 4u);
  // least starts above any count this run can reach, so the first query sets it.
  int least = 1 << 30, most = 0;
  for (const std::string q : {"river delta", "none", "@title:nile \xff\xfe", "last line"}) {
    ASSERT_TRUE(sent.count(q)) << q;
    least = std::min(least, sent.at(q));
    most = std::max(most, sent.at(q));
  }
  EXPECT_LE(most - least, 1);
  EXPECT_EQ(fixture::ParseTables(r.out).at(0).Samples(), 401);
  EXPECT_EQ(fixture::StripLogPrefixes(r.err),
            "Start to benchmark search for the 4 queries of file " + path + " \n" +
                "1 of 4 queries matched no document: a query that matches nothing measures "
                "nothing\n");
}

TEST(QueryFile, Refusals) {
  fixture::ScriptedServer server(Searches);
  TempDir dir;
  const std::string blank = dir.Write("blank.txt", "\n\r\n\n");
  // The path of a real file plus a suffix names a file that does not exist inside the temp
  // directory.
  const std::string missing = dir.Write("x", "") + "-missing";
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } kCases[] = {
      {{"-t", "search", "-queries", blank}, 1, "no query in " + blank + "\n"},
      {{"-t", "search", "-queries", missing},
       2,
       "open " + missing + ": no such file or directory\n"},
      {{"-t", "search", "-q", "x", "-queries", blank},
       1,
       "-q and -queries are mutually exclusive\n"},
  };
  // Each refusal prints no table and sends no search. Exit status 1 is for blank or conflicting
  // input, and 2 is for a file that cannot be opened.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.err);
    auto r = RunProgram(Argv(server.Addr(), "redisearch", c.args));
    EXPECT_EQ(r.exitCode, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(fixture::StripLogPrefixes(r.err), c.err);
  }
  EXPECT_TRUE(QueriesSent(server).empty());
}

// In a read-write run the search side takes its queries in turn from the file. Both queries get
// the answer 7, so none counts as matching nothing.
TEST(QueryFile, ReadWriteSearchesTakeTheFile) {
  fixture::ScriptedServer server(Searches);
  TempDir dir;
  const std::string queries = dir.Write("q.txt", "alpha\nbeta\n");
  const std::string doc = dir.Write("doc.json", R"({"title":"t"})");
  auto r =
      RunProgram(Argv(server.Addr(), "redisearch",
                      {"-t", "readwrite", "-j", doc, "-queries", queries, "-d", "1", "-c", "2"}));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const auto sent = QueriesSent(server);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_LE(std::abs(sent.at("alpha") - sent.at("beta")), 1);
  EXPECT_NE(r.err.find("0 of 2 queries matched no document\n"), std::string::npos) << r.err;
}

// One second of warm-up searches comes before the 50 measured ones. The server sees more than 150
// searches, while the table counts only the 50, and its time column excludes the warm-up.
TEST(Warmup, SearchesFirstAndRecordsNothingOfIt) {
  fixture::ScriptedServer server(Searches);
  const auto start = std::chrono::steady_clock::now();
  auto r = RunProgram(Argv(server.Addr(), "redisearch",
                           {"-t", "search", "-q", "river", "-n", "50", "-c", "2", "-warmup", "1"}));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
  int searches = 0;
  for (const auto& [q, n] : QueriesSent(server)) searches += n;
  EXPECT_GT(searches, 50 + 100);  // a second of searches before the 50
  auto rows = fixture::ParseTables(r.out);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Samples(), 50);
  EXPECT_LT(std::stod(rows[0].cells[kTime]), 0.9);  // the measured run alone
  EXPECT_NE(r.err.find("the query matched 7 documents\n"), std::string::npos) << r.err;
}

}  // namespace

}  // namespace searchbench
