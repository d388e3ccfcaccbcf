// End to end: the capacity search (-slo). Against the reference server held
// 2 ms on every search (at most 500 searches a second) it finds a rate
// just below that; against a real redis-server with RediSearch 1.2, with a
// query file, it finds a rate, writes a results file the schema takes, and
// the report draws its chart in headless chromium.
//
// A capacity search judges response times to the millisecond near a
// server's limit, so these tests run alone, no other test beside them (the
// line below tells ctest).
// ctest-run-serial
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "fixture/chromium.h"
#include "fixture/redis_server.h"
#include "fixture/result_table.h"
#include "fixture/run_program.h"
#include "fixture/temp_dir.h"

namespace searchbench {

namespace {

using namespace std::chrono_literals;
using fixture::RunProgram;
using fixture::TempDir;
using nlohmann::json;

std::vector<std::string> Argv(const std::string& addr, const std::string& engine,
                              std::vector<std::string> extra) {
  std::vector<std::string> argv = {SEARCHBENCH_BIN, "-a", addr, "-e", engine};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

json ReadJson(const std::string& path) {
  std::ifstream in(path);
  return json::parse(in);
}

void ExpectValid(const std::string& path) {
  const auto check =
      RunProgram({"/usr/bin/python3", SEARCHBENCH_VALIDATOR, SEARCHBENCH_SCHEMA, path});
  EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
}

// The log's probe lines, without their dates.
std::vector<std::string> ProbeLines(const std::string& err) {
  std::vector<std::string> lines;
  const std::string text = fixture::StripLogPrefixes(err);
  const std::regex probe("capacity probe [^\n]*");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), probe);
       it != std::sregex_iterator(); ++it)
    lines.push_back(it->str());
  return lines;
}

// What every capacity search shows, whatever it found: a log line per
// probe, one table of the closed loop's row and a row per rated probe, in
// the order probed, and the same probes in the results file, each a run.
void ExpectProbesShownAndKept(const fixture::ProgramResult& r, const json& doc) {
  const std::vector<std::string> lines = ProbeLines(r.err);
  const std::vector<fixture::TableRow> rows = fixture::ParseTables(r.out);
  ASSERT_GE(lines.size(), 2u) << r.err;
  ASSERT_EQ(rows.size(), lines.size()) << r.out;
  EXPECT_EQ(r.out.find("| ACTION"), r.out.rfind("| ACTION")) << "one table";
  EXPECT_EQ(rows[0].Action(), "search");
  EXPECT_NE(lines[0].find("capacity probe closed loop: achieved "), std::string::npos);
  const json& probes = doc["capacity"]["probes"];
  ASSERT_EQ(probes.size(), lines.size());
  ASSERT_EQ(doc["runs"].size(), lines.size());
  for (std::size_t i = 1; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    const std::string rate =
        std::regex_replace(lines[i], std::regex("^capacity probe (\\d+)/s.*"), "$1");
    EXPECT_EQ(rows[i].Action(), "search@" + rate);
    EXPECT_EQ(doc["runs"][i]["action"], "search@" + rate);
    EXPECT_EQ(doc["runs"][i]["target_rate"], std::stod(rate));
    EXPECT_EQ(probes[i]["run"], i);
    EXPECT_EQ(probes[i]["rate"], std::stoull(rate));
    EXPECT_EQ(probes[i]["passed"], lines[i].ends_with(": pass"));
    EXPECT_EQ(probes[i]["confirmation"], lines[i].find("(confirmation)") != std::string::npos);
  }
  for (const json& run : doc["runs"]) {
    ASSERT_TRUE(run.contains("client_cpu_s")) << run["action"];
    EXPECT_GT(
        run["client_cpu_s"]["user"].get<double>() + run["client_cpu_s"]["system"].get<double>(), 0);
  }
}

// The reference server held 2 ms on every search serves at most 500
// searches a second (about 490 in a closed loop, where 32 workers queue
// there for over 60 ms). Sent evenly at that rate the searches barely
// queue, so the search either holds the goal at the peak or finds a rate
// just below it: both are the right answer. How the test keeps a shared
// virtual machine's stalls from deciding it:
//   - Near the limit a stall leaves a backlog that drains at the spare rate,
//     so with 2 % to spare a stall of T keeps responses above the bound for
//     about 50 × (T − bound). Against a 5 ms bound with 8 workers (4 ms of
//     slack before sends go late) a 7 ms stall failed nine-second
//     confirmations; against 50 ms with 32 workers it takes a 52 ms stall.
//   - A probe fails when over 1 % of its sends leave a millisecond late: at
//     48/s for 3 s, two late wake-ups. The bracket starts at -rate 200
//     (600 sends a probe and more) rather than at a tenth of the peak.
// The test asks at least 380/s (above three quarters of the limit), so a
// search that stops short of bisecting, or judges by more than the probe,
// fails it.
TEST(CapacityAgainstServer, FindsTheServersKnownCapacity) {
  fixture::RedisServer server(
      {.referenceServer = SEARCHBENCH_SERVER_BIN, .referenceArgs = {"--search-delay", "2ms"}});
  ASSERT_TRUE(server.Running()) << server.StartError();
  TempDir dir;
  const std::string doc =
      dir.Write("doc.json", R"({"title":"River delta","abstract":"The river delta"})");
  auto w = RunProgram(
      Argv(server.Addr(), "vesksearch", {"-t", "write", "-j", doc, "-n", "20", "-c", "2"}));
  ASSERT_EQ(w.exitCode, 0) << w.err;

  const std::string results = dir.Path("capacity.json");
  const auto start = std::chrono::steady_clock::now();
  const auto r = RunProgram(
      Argv(server.Addr(), "vesksearch",
           {"-t", "search", "-q", R"({"query":{"match":{"abstract":"river"}}})", "-slo", "p99=50ms",
            "-rate", "200", "-probe", "3", "-c", "32", "-warmup", "1", "-results", results}),
      240s);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string err = fixture::StripLogPrefixes(r.err);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      err, m,
      std::regex("capacity: (\\d+) searches/s with p99 within 50ms \\(confirmed over 9s; the next "
                 "probe, \\d+/s, gave p99 [^)]+\\)\n|the goal holds at this client's peak of "
                 "(\\d+)/s with -c 32: raise -c or add clients to load the server harder\n")))
      << err;
  const long capacity = std::stol(m[1].matched ? m[1].str() : m[2].str());
  const json file = ReadJson(results);
  std::cout << "capacity " << capacity << "/s (" << file["capacity"]["verdict"] << ") after "
            << ProbeLines(r.err).size() << " probes in " << seconds << " s\n";
  for (const std::string& line : ProbeLines(r.err)) std::cout << line << "\n";
  EXPECT_GE(capacity, 380);
  EXPECT_LE(capacity, 500);
  EXPECT_EQ(file["capacity"]["rate"], capacity);
  EXPECT_EQ(file["capacity"]["percentile"], 99);
  EXPECT_EQ(file["capacity"]["bound_ns"], 50'000'000);
  EXPECT_EQ(file["capacity"]["confirmed_s"], 9.0);
  ExpectValid(results);
  ExpectProbesShownAndKept(r, file);
}

// Real redis-server with RediSearch 1.2 and a query file: rates pass (the
// bound is loose), the file validates, and the page draws the chart.
TEST(CapacityAgainstRedis, FindsARateAndTheReportDrawsIt) {
  fixture::RedisServer redis({.redisearch = true});
  ASSERT_TRUE(redis.Running()) << redis.StartError();
  auto cli = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {"/usr/bin/redis-cli", "-p", std::to_string(redis.Port())};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = RunProgram(argv);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
  };
  ASSERT_EQ(cli({"FT.CREATE", "redisearch", "SCHEMA", "title", "TEXT", "abstract", "TEXT"}),
            "OK\n");
  ASSERT_EQ(cli({"FT.ADD", "redisearch", "d1", "1.0", "FIELDS", "title", "Nile", "abstract",
                 "The river delta of the Nile"}),
            "OK\n");
  ASSERT_EQ(cli({"FT.ADD", "redisearch", "d2", "1.0", "FIELDS", "title", "Ganges", "abstract",
                 "A delta in the Bay of Bengal"}),
            "OK\n");
  TempDir dir;
  const std::string queries = dir.Write("queries.txt", "river\ndelta\n");
  const std::string results = dir.Path("redis.json");
  const auto r = RunProgram(Argv(redis.Addr(), "redisearch",
                                 {"-t", "search", "-queries", queries, "-slo", "p99=100ms",
                                  "-probe", "1", "-warmup", "0", "-c", "16", "-results", results}),
                            180s);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string err = fixture::StripLogPrefixes(r.err);
  EXPECT_NE(err.find("Start to benchmark the search capacity for the 2 queries of file " + queries +
                     " with p99 within 100ms: probes of 1s, each after 0s of warm-up \n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("0 of 2 queries matched no document\n"), std::string::npos) << err;
  ExpectValid(results);
  const json file = ReadJson(results);
  const json& c = file["capacity"];
  // Rated probes pass well below the limit. Near it, on a machine of two
  // cores that runs the server and the client, a stall of the machine now
  // and then leaves a 3 s confirmation more than 1 % late, which fails it as
  // a rate not held: so a search may end with no rate confirmed, and then
  // says so; one that confirms a rate names it.
  bool passed = false;
  for (const json& p : c["probes"]) passed = passed || p["passed"] == true;
  EXPECT_TRUE(passed) << c.dump();
  if (c["verdict"] == "none") {
    EXPECT_TRUE(c["rate"].is_null()) << c.dump();
    EXPECT_TRUE(c["confirmed_s"].is_null()) << c.dump();
  } else {
    ASSERT_TRUE(c["verdict"] == "found" || c["verdict"] == "peak") << c.dump();
    EXPECT_GE(c["rate"].get<long>(), 1);
    EXPECT_EQ(c["confirmed_s"], 3.0);
  }
  ExpectProbesShownAndKept(r, file);
  for (const json& run : file["runs"]) {  // every probe's figures by query
    ASSERT_TRUE(run.contains("queries"));
    EXPECT_EQ(run["queries"].size(), 2u);
  }

  // The page: the spectrum, the timeline and the capacity chart, which holds
  // each rated probe's response time, each probe's service time, the bound's
  // two ends and the capacity, when one was confirmed.
  const std::string page = dir.Path("report.html");
  auto rep = RunProgram({SEARCHBENCH_REPORT_BIN, "-o", page, results});
  ASSERT_EQ(rep.exitCode, 0) << rep.err;
  std::size_t points = 2 + (c["verdict"] == "none" ? 0 : 1);  // the bound's ends, the capacity
  for (const json& p : c["probes"])
    points += (p["response_ns"].is_null() ? 0 : 1) + (p["service_ns"].is_null() ? 0 : 1);
  auto shown = fixture::Chromium(dir.Path("profile"), {"--dump-dom", "file://" + page});
  ASSERT_EQ(shown.exitCode, 0) << shown.err;
  EXPECT_NE(shown.out.find("<body data-charts=\"3\">"), std::string::npos)
      << shown.out.substr(0, 2000);
  EXPECT_EQ(fixture::AttributeOf(shown.out, "chart-capacity-0", "data-points"),
            std::to_string(points));
}

}  // namespace

}  // namespace searchbench
