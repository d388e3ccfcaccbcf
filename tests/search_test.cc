// End to end: search runs against a real redis-server with RediSearch 1.2,
// on an index the test builds with the module's own commands.
#include <gtest/gtest.h>

#include "fixture/redis_server.h"
#include "fixture/result_table.h"
#include "fixture/run_program.h"

namespace searchbench {

namespace {

using fixture::RunProgram;

// Runs redis-cli against the server; returns its standard output.
std::string Cli(const fixture::RedisServer& redis, std::vector<std::string> args) {
  // Nonzero exit of redis-cli records a non-fatal failure, and its standard output is still
  // returned for comparison.
  std::vector<std::string> argv = {"/usr/bin/redis-cli", "-p", std::to_string(redis.Port())};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = RunProgram(argv);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return r.out;
}

// SetUp only checks that the server runs. Tests that need an index call BuildIndex, so
// ErrorReplyEndsTheRunWithoutTable can run against a server that has none.
class SearchRun : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(redis_.Running()) << redis_.StartError();
  }
  // Creates the index "redisearch" with two TEXT fields and adds three documents. Two of them
  // contain "river" in the abstract.
  void BuildIndex() {
    ASSERT_EQ(Cli(redis_, {"FT.CREATE", "redisearch", "SCHEMA", "title", "TEXT", "abstract",
                           "TEXT"}),
              "OK\n");
    const char* docs[][3] = {{"d1", "Nile", "The river delta of the Nile"},
                             {"d2", "Amazon", "A river in South America"},
                             {"d3", "Alps", "A mountain range in Europe"}};
    for (const auto& d : docs)
      ASSERT_EQ(Cli(redis_, {"FT.ADD", "redisearch", d[0], "1.0", "FIELDS", "title", d[1],
                             "abstract", d[2]}),
                "OK\n");
  }
  fixture::RedisServer redis_{{.redisearch = true}};
};

// stderr holds exactly the one start line. stdout starts with two newlines and then the table
// border "+-".
TEST_F(SearchRun, PrintsOneTableWithTheRequestedSamples) {
  BuildIndex();
  auto r = RunProgram({SEARCHBENCH_BIN, "-a", redis_.Addr(), "-e", "redisearch", "-t", "search",
                       "-q", "river delta", "-n", "200", "-c", "3"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(fixture::StripLogPrefixes(r.err), "Start to benchmark search for query river delta \n");
  ASSERT_EQ(r.out.rfind("\n\n+-", 0), 0u) << r.out;
  auto rows = fixture::ParseTables(r.out);
  ASSERT_EQ(rows.size(), 1u) << r.out;
  EXPECT_EQ(rows[0].Action(), "search");
  EXPECT_EQ(rows[0].Samples(), 200);
}

// The run ends with exit 2, and the module's error text reaches stderr instead of a table.
TEST_F(SearchRun, ErrorReplyEndsTheRunWithoutTable) {
  // No index on the server: the module answers every search with an error.
  auto r = RunProgram({SEARCHBENCH_BIN, "-a", redis_.Addr(), "-e", "redisearch", "-t", "search",
                       "-q", "river", "-n", "50", "-c", "2"});
  EXPECT_EQ(r.exitCode, 2) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Unknown Index name"), std::string::npos) << r.err;
}

// Without -q the run is refused with exit 1, and the message is followed by the usage text.
TEST_F(SearchRun, MissingQueryIsRefusedWithUsage) {
  auto r = RunProgram({SEARCHBENCH_BIN, "-a", redis_.Addr(), "-e", "redisearch", "-t", "search"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  const std::string err = fixture::StripLogPrefixes(r.err);
  EXPECT_EQ(err.rfind("search query not set\nUsage of " SEARCHBENCH_BIN ":\n", 0), 0u) << err;
}

}  // namespace

}  // namespace searchbench
