// End to end under load: a thousand connections against the reference
// server, for a search run and for a read-write run, complete and print
// tables whose figures agree with what the server saw.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "fixture/redis_server.h"
#include "resp/resp.h"
#include "fixture/result_table.h"
#include "fixture/run_program.h"

namespace searchbench {

namespace {

using namespace std::chrono_literals;

const std::string kBin = SEARCHBENCH_BIN;

// A duration as the table writes it ("1h2m3.5s", "3.699123ms", "55µs",
// "500ns", "0s"), in nanoseconds; -1 when it is none.
double ParseDuration(const std::string& text) {
  if (text == "0s") return 0;
  static const std::map<std::string, double> kUnits = {
      {"h", 3600e9}, {"m", 60e9}, {"s", 1e9}, {"ms", 1e6}, {"\xC2\xB5s", 1e3}, {"ns", 1}};
  double total = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = pos;
    while (end < text.size() &&
           (std::isdigit(static_cast<unsigned char>(text[end])) || text[end] == '.'))
      ++end;
    std::size_t unitEnd = end;
    while (unitEnd < text.size() && !std::isdigit(static_cast<unsigned char>(text[unitEnd])))
      ++unitEnd;
    const auto unit = kUnits.find(text.substr(end, unitEnd - end));
    if (end == pos || unit == kUnits.end()) return -1;
    total += std::stod(text.substr(pos, end - pos)) * unit->second;
    pos = unitEnd;
  }
  return total;
}

// The figures of one row hang together: qps is samples over time, the
// latencies rise from min through the percentiles to max, range = max - min.
void ExpectConsistent(const fixture::TableRow& row) {
  SCOPED_TRACE(row.Action());
  ASSERT_EQ(row.cells.size(), 13u);
  const double samples = static_cast<double>(row.Samples());
  const double time = std::stod(row.cells[2]);
  const double qps = std::stod(row.cells[3]);
  ASSERT_GT(time, 0);
  // Time(s) is printed to two decimals, so the time qps was divided by lies
  // within 0.005 s of it (0.375 s prints as 0.38, 1.3 % off); qps itself is
  // rounded to 0.01.
  const double slowest = samples / (time + 0.005);
  const double fastest = time > 0.005 ? samples / (time - 0.005) : HUGE_VAL;
  EXPECT_GE(qps, slowest * 0.999 - 0.01);
  EXPECT_LE(qps, fastest * 1.001 + 0.01);
  std::vector<double> d;
  for (int i = 4; i < 13; ++i) {
    d.push_back(ParseDuration(row.cells[i]));
    EXPECT_GE(d.back(), 0) << row.cells[i];
  }
  const double avg = d[0], p50 = d[1], p75 = d[2], p95 = d[3], p99 = d[4], p999 = d[5], max = d[6],
               min = d[7], range = d[8];
  EXPECT_LE(min, p50);
  EXPECT_LE(p50, p75);
  EXPECT_LE(p75, p95);
  EXPECT_LE(p95, p99);
  EXPECT_LE(p99, p999);
  EXPECT_LE(p999, max);
  EXPECT_LE(min, avg);
  EXPECT_LE(avg, max);
  EXPECT_NEAR(range, max - min, 1);
  EXPECT_GT(max, 0);
}

std::int64_t DbSize(const std::string& addr) {
  auto [conn, err] = resp::Connect(addr);
  if (!err.Ok()) return -1;
  resp::Response r = conn->Do("DBSIZE", {});
  return r.err.Ok() && r.reply.kind == resp::Kind::kInteger ? r.reply.integer : -1;
}

class Load : public testing::Test {
 protected:
  void SetUp() override {
    // The program and the server each raise their own soft limit; the hard
    // one must leave room for a thousand sockets.
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_max < 1100)
      GTEST_SKIP() << "open files limited to " << lim.rlim_max;
    ASSERT_TRUE(server_.Running()) << server_.StartError();
    json_ = std::filesystem::temp_directory_path() /
            ("searchbench-load-" + std::to_string(::getpid()) + ".json");
    std::ofstream(json_) << R"({"title":"river","abstract":"the river delta"})";
  }
  void TearDown() override { std::filesystem::remove(json_); }

  fixture::ProgramResult Run(std::vector<std::string> args) {
    std::vector<std::string> argv = {kBin, "-a", server_.Addr(), "-e", "redisearch"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = fixture::RunProgram(argv, 120s);
    EXPECT_FALSE(r.timedOut);
    return r;
  }

  fixture::RedisServer server_{{.referenceServer = SEARCHBENCH_SERVER_BIN}};
  std::string json_;
};

TEST_F(Load, SearchWithAThousandWorkers) {
  const auto w = Run({"-t", "write", "-j", json_, "-n", "1000", "-c", "10"});
  ASSERT_EQ(w.exitCode, 0) << w.err;
  const auto r = Run({"-t", "search", "-q", "river", "-n", "20000", "-c", "1000"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const auto rows = fixture::ParseTables(r.out);
  ASSERT_EQ(rows.size(), 1u) << r.out;
  EXPECT_EQ(rows[0].Action(), "search");
  EXPECT_EQ(rows[0].Samples(), 20000);
  ExpectConsistent(rows[0]);
}

TEST_F(Load, ReadWriteWithAThousandConnections) {
  const auto r = Run({"-t", "readwrite", "-j", json_, "-q", "river", "-d", "2", "-c", "500"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("Successfully loaded 40000 documents"), std::string::npos) << r.err;
  const auto rows = fixture::ParseTables(r.out);
  ASSERT_EQ(rows.size(), 2u) << r.out;
  std::map<std::string, fixture::TableRow> byAction;
  for (const auto& row : rows) byAction[row.Action()] = row;
  ASSERT_EQ(byAction.count("write"), 1u) << r.out;
  ASSERT_EQ(byAction.count("search"), 1u) << r.out;
  // Every write recorded is a document on the server (distinct ids).
  EXPECT_EQ(byAction["write"].Samples(), DbSize(server_.Addr()));
  EXPECT_GT(byAction["write"].Samples(), 0);
  EXPECT_GT(byAction["search"].Samples(), 0);
  for (const auto& row : rows) ExpectConsistent(row);
}

}  // namespace

}  // namespace searchbench
