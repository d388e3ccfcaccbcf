// End to end: write, search and read-write runs for both engines against the
// reference server, searchbench-server.
#include <map>

#include <gtest/gtest.h>

#include "fixture/redis_server.h"
#include "fixture/result_table.h"
#include "fixture/run_program.h"

namespace searchbench {

namespace {

using fixture::RunProgram;

// The shared test dump of 356 articles inside the data directory.
const std::string kDump =
    std::string(SEARCHBENCH_DATA_DIR) + "/wikipedia-abstract/goedesearch-simple.xml";

// Puts the address and engine flags first and appends the run's own arguments after them.
std::vector<std::string> Args(const fixture::RedisServer& server, const std::string& engine,
                              std::vector<std::string> extra) {
  std::vector<std::string> argv = {SEARCHBENCH_BIN, "-a", server.Addr(), "-e", engine};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

// Parameterized by engine name, so each test runs once for each engine.
class Engines : public testing::TestWithParam<const char*> {};

TEST_P(Engines, WriteSearchAndReadWrite) {
  const std::string engine = GetParam();
  fixture::RedisServer server({.referenceServer = SEARCHBENCH_SERVER_BIN});
  ASSERT_TRUE(server.Running()) << server.StartError();

  auto write = RunProgram(Args(server, engine, {"-t", "write", "-f", kDump, "-c", "4"}));
  ASSERT_EQ(write.exitCode, 0) << write.err;
  auto rows = fixture::ParseTables(write.out);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Action(), "write");
  // 356 articles, of which 3 "List of" and 8 disambiguation pages are dropped.
  EXPECT_EQ(rows[0].Samples(), 345);

  const std::string query =
      engine == "redisearch" ? "@abstract:political" : R"({"query":{"match":{"abstract":"political"}}})";
  // With -n 300 the search table must report exactly 300 samples.
  auto search = RunProgram(Args(server, engine, {"-t", "search", "-q", query, "-n", "300", "-c", "3"}));
  ASSERT_EQ(search.exitCode, 0) << search.err;
  rows = fixture::ParseTables(search.out);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Action(), "search");
  EXPECT_EQ(rows[0].Samples(), 300);

  auto rw = RunProgram(
      Args(server, engine, {"-t", "readwrite", "-f", kDump, "-q", "river", "-d", "1", "-c", "2"}));
  ASSERT_EQ(rw.exitCode, 0) << rw.err;
  std::map<std::string, long long> samples;
  // Rows are keyed by action, so a repeated action would overwrite its row; the size check expects
  // one write and one search row.
  for (const auto& row : fixture::ParseTables(rw.out)) samples[row.Action()] = row.Samples();
  EXPECT_EQ(samples.size(), 2u) << rw.out;
  // The read-write run writes the whole dump, so its write count matches the plain write run.
  EXPECT_EQ(samples["write"], 345);
  EXPECT_GT(samples["search"], 0);
}

TEST_P(Engines, PasswordProtectedServer) {
  const std::string engine = GetParam();
  const std::string password = "pa55-word";
  fixture::RedisServer server({.password = password, .referenceServer = SEARCHBENCH_SERVER_BIN});
  ASSERT_TRUE(server.Running()) << server.StartError();

  // With -n 10 only ten documents are written.
  auto ok = RunProgram(Args(server, engine, {"-p", password, "-t", "write", "-f", kDump, "-n", "10", "-c", "2"}));
  EXPECT_EQ(ok.exitCode, 0) << ok.err;
  EXPECT_EQ(fixture::ParseTables(ok.out).size(), 1u);

  // Without a password the drop fails quietly and the create is refused.
  auto none = RunProgram(Args(server, engine, {"-t", "write", "-f", kDump, "-n", "10", "-c", "2"}));
  EXPECT_EQ(none.exitCode, 2);
  EXPECT_EQ(none.out, "");

  auto wrong = RunProgram(Args(server, engine, {"-p", "not-" + password, "-t", "search", "-q", "x"}));
  EXPECT_EQ(wrong.exitCode, 2);
  EXPECT_EQ(wrong.out, "");
  // The wrong password contains the real one, so this single search rules out either of them
  // appearing in the error output.
  EXPECT_EQ(wrong.err.find(password), std::string::npos) << wrong.err;
}

// Both engine names are run against the same reference server binary.
INSTANTIATE_TEST_SUITE_P(BothEngines, Engines, testing::Values("redisearch", "vesksearch"));

}  // namespace

}  // namespace searchbench
