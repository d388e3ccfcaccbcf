// End to end: one load from several clients, started the way an existing
// orchestrator starts them on several machines. Here GNU parallel starts
// four clients on this machine with the same command line but for
// -client {}/4, all released at one -start-at; their results files merge
// into one plan.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/walltime.h"
#include "fixture/redis_server.h"
#include "fixture/run_program.h"
#include "fixture/scripted_server.h"
#include "fixture/temp_dir.h"

namespace searchbench {

namespace {

using fixture::RunProgram;
using nlohmann::json;

// Nanoseconds in a second: wall times are in nanoseconds, so dividing by this gives whole seconds.
constexpr std::int64_t kSecond = 1'000'000'000;
// The command lines say {}/4 literally, so they agree with this count; the load is split by it,
// e.g. 20,000 searches at 4,000/s become 5,000 at 1,000/s per client.
constexpr int kClients = 4;
const std::string kDump =
    std::string(SEARCHBENCH_DATA_DIR) + "/wikipedia-abstract/goedesearch-simple.xml";

// Runs command once for each client under GNU parallel, {} standing for the
// client's number; each line of output starts with it (--tag).
fixture::ProgramResult RunPlan(const std::vector<std::string>& command) {
  // --tag prefixes each output line with the job's argument and a tab, which ClientLog depends on;
  // -j lets all clients run at once, so they can be released together.
  std::vector<std::string> argv = {"/usr/bin/parallel", "--will-cite", "--tag", "-j",
                                   std::to_string(kClients)};
  argv.insert(argv.end(), command.begin(), command.end());
  // After ":::" parallel runs one job per value, 0 to 3, putting the value wherever the command
  // has {}.
  argv.push_back(":::");
  for (int i = 0; i < kClients; ++i) argv.push_back(std::to_string(i));
  return RunProgram(argv, std::chrono::seconds(120));
}

// A whole second two to three seconds ahead.
std::int64_t StartSecondAhead() { return WallNs() / kSecond + 3; }

// json::parse throws on a missing or malformed file, which fails the test where the file is read.
json Load(const std::string& path) {
  std::ifstream in(path);
  return json::parse(in);
}

// On a parse failure this records the failure and still returns whatever ns holds, so the caller's
// checks go on.
std::int64_t TimeOf(const json& text) {
  auto [ns, err] = ParseWallTime(text.get<std::string>());
  EXPECT_TRUE(err.Ok()) << text;
  return ns;
}

// Answers searches with an empty result and everything else with OK.
fixture::Answer EngineLike(const fixture::Request& r) {
  // "*1\r\n:0\r\n" is a RESP array holding only the integer 0, the total of an empty search
  // result.
  if (r.args[0] == "FT.SEARCH") return fixture::Answer::Reply("*1\r\n:0\r\n");
  return fixture::Answer::Reply("+OK\r\n");
}

// The lines one client wrote to standard error, by its tag.
std::string ClientLog(const std::string& err, int client) {
  std::istringstream in(err);
  std::string out, line;
  const std::string tag = std::to_string(client) + "\t";
  // rfind(tag, 0) only tests for a prefix; with client 2 the line "2\tStart ..." yields "Start
  // ...".
  while (std::getline(in, line))
    if (line.rfind(tag, 0) == 0) out += line.substr(tag.size()) + "\n";
  return out;
}

TEST(Plan, FourClientsShareASearchRunAndMergeIntoOne) {
  fixture::RedisServer server({.referenceServer = SEARCHBENCH_SERVER_BIN});
  ASSERT_TRUE(server.Running()) << server.StartError();
  fixture::TempDir dir;
  const std::string doc = dir.Write("doc.json", R"({"title":"River","abstract":"The river"})");
  auto w = RunProgram({SEARCHBENCH_BIN, "-a", server.Addr(), "-e", "redisearch", "-t", "write",
                       "-j", doc, "-n", "50", "-c", "2"});
  ASSERT_EQ(w.exitCode, 0) << w.err;

  // startAt is the text form of this whole second, given unchanged to every client.
  const std::int64_t startSecond = StartSecondAhead();
  const std::string startAt = WallTimeText(startSecond * kSecond);
  // {} turns both -client and the results path into each client's own number; with 4 clients each
  // is expected to run at 1,000/s for 5,000 samples.
  const auto r = RunPlan({SEARCHBENCH_BIN,
                          "-a",
                          server.Addr(),
                          "-e",
                          "redisearch",
                          "-t",
                          "search",
                          "-q",
                          "river",
                          "-rate",
                          "4000",
                          "-n",
                          "20000",
                          "-c",
                          "4",
                          "-client",
                          "{}/4",
                          "-start-at",
                          startAt,
                          "-results",
                          dir.Path("client-{}.json")});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;

  std::vector<std::string> files;
  // first and last hold the earliest and latest release across clients, giving the spread the
  // merged plan must report.
  std::int64_t first = INT64_MAX, last = INT64_MIN;
  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE(i);
    files.push_back(dir.Path("client-" + std::to_string(i) + ".json"));
    const json c = Load(files.back());
    EXPECT_EQ(c["plan"]["clients"], kClients);
    EXPECT_EQ(c["plan"]["client"], i);
    EXPECT_EQ(c["plan"]["start_at"], startAt);
    const std::int64_t released = TimeOf(c["plan"]["released_at"]);
    // No client may be released before the agreed start.
    EXPECT_GE(released, startSecond * kSecond);
    first = std::min(first, released);
    last = std::max(last, released);
    std::cout << "client " << i << " released " << (released - startSecond * kSecond) / 1000
              << " us after the start time\n";
    for (const json& run : c["runs"]) EXPECT_EQ(run["samples"], 5000) << run["action"];
    EXPECT_EQ(c["runs"][0]["target_rate"], 1000.0);
    // Every client's timeline starts in the start second.
    EXPECT_EQ(c["runs"][0]["timeline"][0]["second"], startSecond);
  }
  // All four releases must fall within 50 ms of one another (50,000,000 ns).
  EXPECT_LT(last - first, 50'000'000);

  const std::string all = dir.Path("all.json");
  std::vector<std::string> merge = {SEARCHBENCH_REPORT_BIN, "merge", "-o", all};
  merge.insert(merge.end(), files.begin(), files.end());
  const auto m = RunProgram(merge);
  ASSERT_EQ(m.exitCode, 0) << m.err;
  // The merged file must also pass the schema validator, not only the field checks below.
  const auto valid =
      RunProgram({"/usr/bin/python3", SEARCHBENCH_VALIDATOR, SEARCHBENCH_SCHEMA, all});
  EXPECT_EQ(valid.exitCode, 0) << valid.out << valid.err;
  const json merged = Load(all);
  // Merging sums the four shares back to the planned 20,000 samples at 4,000/s.
  EXPECT_EQ(merged["runs"][0]["samples"], 20000);
  EXPECT_EQ(merged["runs"][0]["target_rate"], 4000.0);
  // The merged spread is the measured nanosecond spread in microseconds, truncated as integer
  // division truncates.
  EXPECT_EQ(merged["plan"]["release_spread_us"], (last - first) / 1000);
  std::cout << "release spread " << merged["plan"]["release_spread_us"] << " us\n";
  for (int i = 0; i < kClients; ++i)
    EXPECT_EQ(merged["plan"]["by_client"][i]["runs"][0]["samples"], 5000);

  // The merged timeline: the seconds of the clients lined up from the start
  // second, five of them at 4,000 a second (a send or two may slip past the
  // end of the fifth), every search counted once.
  const json& timeline = merged["runs"][0]["timeline"];
  // 20,000 searches at 4,000/s take five seconds; a sixth entry may hold a late send.
  ASSERT_GE(timeline.size(), 5u);
  EXPECT_LE(timeline.size(), 6u);
  std::uint64_t ops = 0;
  for (std::size_t k = 0; k < timeline.size(); ++k) {
    // The merged seconds must run on without gaps from the start second.
    EXPECT_EQ(timeline[k]["second"], startSecond + static_cast<std::int64_t>(k));
    ops += timeline[k]["ops"].get<std::uint64_t>();
    std::cout << "second " << k << ": " << timeline[k]["ops"] << " searches\n";
  }
  EXPECT_EQ(ops, 20000u);
}

// Four clients write one dump: together every document once, under the id
// one client alone gives it; only client 0 drops and creates the index,
// before any client writes.
TEST(Plan, FourClientsWriteEveryDocumentOnce) {
  // The ids that one client writes alone form the reference set the four-client run must
  // reproduce.
  std::multiset<std::string> alone;
  {
    // Scoped, so that this first server is gone before the plan's server starts.
    fixture::ScriptedServer one(EngineLike);
    auto r = RunProgram({SEARCHBENCH_BIN, "-a", one.Addr(), "-e", "redisearch", "-t", "write", "-f",
                         kDump, "-n", "101", "-c", "2"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    for (const auto& q : one.Requests())
      if (q.args[0] == "JSON.SET") alone.insert(q.args[1]);
  }
  ASSERT_EQ(alone.size(), 101u);

  fixture::ScriptedServer server(EngineLike);
  // Here the start time is given as a bare count of seconds rather than as wall-time text.
  const std::string startAt = std::to_string(StartSecondAhead());
  const auto r =
      RunPlan({SEARCHBENCH_BIN, "-a", server.Addr(), "-e", "redisearch", "-t", "write", "-f", kDump,
               "-n", "101", "-c", "2", "-client", "{}/4", "-start-at", startAt});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;

  std::multiset<std::string> written;
  std::vector<std::size_t> drops, creates;
  std::size_t firstWrite = SIZE_MAX;
  const auto requests = server.Requests();
  // The index in Requests() is taken as the order of arrival, which the ordering checks below rely
  // on.
  for (std::size_t k = 0; k < requests.size(); ++k) {
    const std::string& word = requests[k].args[0];
    if (word == "FT.DROPINDEX") drops.push_back(k);
    if (word == "FT.CREATE") creates.push_back(k);
    if (word == "JSON.SET") {
      written.insert(requests[k].args[1]);
      firstWrite = std::min(firstWrite, k);
    }
  }
  // Multiset equality means the same ids, each the same number of times, so no document is lost or
  // written twice.
  EXPECT_EQ(written, alone);
  ASSERT_EQ(drops.size(), 1u);
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_LT(drops[0], creates[0]);
  EXPECT_LT(creates[0], firstWrite);
  // The drop and the create share one connection, i.e. both come from a single client.
  EXPECT_EQ(requests[drops[0]].conn, requests[creates[0]].conn);

  // Client 0 re-created the index; each client loaded its quarter (101 =
  // 26 + 25 + 25 + 25).
  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE(i);
    const std::string log = ClientLog(r.err, i);
    // 101 documents split four ways leave one over, which goes to client 0: 26, then 25 for each
    // of the rest.
    const std::string loaded = "Successfully loaded " + std::string(i == 0 ? "26" : "25") +
                               " documents (client " + std::to_string(i) + "/4's share) from";
    EXPECT_NE(log.find(loaded), std::string::npos) << log;
    const bool recreated = log.find("Start to delete and re-create index") != std::string::npos;
    EXPECT_EQ(recreated, i == 0) << log;
    // The other clients must log that they leave the index to client 0.
    if (i != 0) {
      EXPECT_NE(log.find("client " + std::to_string(i) + "/4: client 0 re-creates the index"),
                std::string::npos)
          << log;
    }
  }
}

// A read-write plan: both sides of each client start in the start second
// and end with the second -d after it, however long preparing took.
TEST(Plan, ReadWriteSidesStartTogetherAndEndWithTheStartSecond) {
  fixture::RedisServer server({.referenceServer = SEARCHBENCH_SERVER_BIN});
  ASSERT_TRUE(server.Running()) << server.StartError();
  fixture::TempDir dir;
  // The start second is fixed before either client starts, so however long each one takes to
  // prepare, both wait for the same second.
  const std::int64_t startSecond = StartSecondAhead();
  std::vector<std::unique_ptr<fixture::BackgroundProgram>> clients;
  // The two clients are started directly as background programs, without parallel, each with its
  // own results file.
  for (int i = 0; i < 2; ++i)
    clients.push_back(std::make_unique<fixture::BackgroundProgram>(
        std::vector<std::string>{SEARCHBENCH_BIN,
                                 "-a",
                                 server.Addr(),
                                 "-e",
                                 "redisearch",
                                 "-t",
                                 "readwrite",
                                 "-f",
                                 kDump,
                                 "-q",
                                 "the",
                                 "-d",
                                 "1",
                                 "-c",
                                 "2",
                                 "-rate",
                                 "500",
                                 "-write-rate",
                                 "200",
                                 "-client",
                                 std::to_string(i) + "/2",
                                 "-start-at",
                                 std::to_string(startSecond),
                                 "-results",
                                 dir.Path("rw-" + std::to_string(i) + ".json")}));
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(clients[i]->Wait(std::chrono::seconds(60)));
    const auto r = clients[i]->Result();
    ASSERT_EQ(r.exitCode, 0) << r.err;
    SCOPED_TRACE(r.err);
    const json c = Load(dir.Path("rw-" + std::to_string(i) + ".json"));
    // Four runs per client are expected from the read-write plan.
    ASSERT_EQ(c["runs"].size(), 4u);
    for (const json& run : c["runs"]) {
      SCOPED_TRACE(run["action"].get<std::string>());
      // Each client takes half of each rate: write 200/2 = 100, search 500/2 = 250.
      EXPECT_EQ(run["target_rate"],
                run["action"].get<std::string>().starts_with("write") ? 100.0 : 250.0);
      ASSERT_FALSE(run["timeline"].empty());
      EXPECT_EQ(run["timeline"].front()["second"], startSecond);
      // With -d 1 every timeline spans exactly the start second and the one after it.
      EXPECT_EQ(run["timeline"].back()["second"], startSecond + 1);
    }
  }
}

TEST(Plan, AStartTimeJustPassedStartsAtOnceAndSaysByHowMuch) {
  fixture::RedisServer server({.referenceServer = SEARCHBENCH_SERVER_BIN});
  ASSERT_TRUE(server.Running()) << server.StartError();
  fixture::TempDir dir;
  const std::string doc = dir.Write("doc.json", R"({"title":"River","abstract":"The river"})");
  // The start time is now, so it has passed by the time the program has prepared, which should
  // make it start at once.
  const std::string startAt = WallTimeText(WallNs());
  const auto r = RunProgram({SEARCHBENCH_BIN, "-a", server.Addr(), "-e", "redisearch", "-t",
                             "write", "-j", doc, "-n", "10", "-c", "2", "-start-at", startAt});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Log prefixes are stripped so that the two messages can be matched exactly, newlines included.
  const std::string log = fixture::StripLogPrefixes(r.err);
  EXPECT_NE(log.find("Start to benchmark write \npreparation ended "), std::string::npos) << log;
  EXPECT_NE(log.find(" after the start time " + startAt + ": starting at once\n"),
            std::string::npos)
      << log;
}

}  // namespace

}  // namespace searchbench
