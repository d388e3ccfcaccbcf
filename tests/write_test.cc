// End to end: write and read-write runs against the scripted RESP server,
// which records every request the program sends.
// ctest-labels: threads
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "fixture/result_table.h"
#include "fixture/run_program.h"
#include "fixture/scripted_server.h"

namespace searchbench {

namespace {

using fixture::Answer;
using fixture::Request;
using fixture::RunProgram;

// The small dump; the write and read-write tests below expect exactly five documents from it, with
// ids 0-Anarchism through 4-Alabama.
const std::string kToyDump =
    std::string(SEARCHBENCH_DATA_DIR) + "/wikipedia-abstract/toyfts-enwiki-latest-abstract1.xml";
// Its second article is a disambiguation page, which FilteredDumpAndVeskRequests expects to be
// skipped.
const std::string kWikeryDump =
    std::string(SEARCHBENCH_DATA_DIR) + "/wikipedia-abstract/wikery-sample.xml";

// Answers searches with an empty result and everything else with OK.
Answer EngineLike(const Request& r) {
  // A RESP array of one element, the integer 0: a search result with a total of zero and no
  // documents.
  if (r.args[0] == "FT.SEARCH") return Answer::Reply("*1\r\n:0\r\n");
  // A bulk string of 11 bytes, the JSON text {"total":0}, an empty result in the other engine's
  // form.
  if (r.args[0] == "VKS.SEARCH") return Answer::Reply("$11\r\n{\"total\":0}\r\n");
  // Every other command gets a simple-string OK, so drop, create and each write succeed.
  return Answer::Reply("+OK\r\n");
}

// Keeps, in recorded order, the requests whose first argument equals word exactly (case counts);
// empty when none does.
std::vector<Request> WithCommand(const std::vector<Request>& all, const std::string& word) {
  std::vector<Request> out;
  std::copy_if(all.begin(), all.end(), std::back_inserter(out),
               [&](const Request& r) { return r.args[0] == word; });
  return out;
}

// -n 100 is more than the dump holds, so all five documents are written; each id is the load index
// joined to the title.
TEST(WriteRun, SendsEveryLoadedDocumentOnce) {
  fixture::ScriptedServer server(EngineLike);
  auto r = RunProgram({SEARCHBENCH_BIN, "-a", server.Addr(), "-e", "redisearch", "-t", "write",
                       "-f", kToyDump, "-n", "100", "-c", "3"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(fixture::StripLogPrefixes(r.err),
            "Start to load wiki documents from file " + kToyDump + " \n" +
                "Successfully loaded 5 documents from file " + kToyDump + " \n" +
                "Start to delete and re-create index redisearch \n" +
                "Start to benchmark write \n");
  const auto all = server.Requests();
  // Drop and create go first, on the first connection.
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[0].args, (std::vector<std::string>{"FT.DROPINDEX", "redisearch", "DD"}));
  EXPECT_EQ(all[1].args[0], "FT.CREATE");
  // The exact word count of the create command pins the schema: a field added or removed changes
  // it.
  EXPECT_EQ(all[1].args.size(), 34u);

  const auto sets = WithCommand(all, "JSON.SET");
  std::set<std::string> ids;
  for (const auto& s : sets) {
    ASSERT_EQ(s.args.size(), 4u);
    EXPECT_EQ(s.args[2], "$");
    // rfind at position 0 is a prefix test: the JSON body must begin with the abstract key.
    EXPECT_EQ(s.args[3].rfind("{\"abstract\":", 0), 0u);
    // The body carries the same id as the key it is stored under.
    EXPECT_NE(s.args[3].find("\"id\":\"" + s.args[1] + "\""), std::string::npos);
    ids.insert(s.args[1]);
  }
  // Five writes and five distinct ids together mean no document was sent twice.
  EXPECT_EQ(sets.size(), 5u);
  EXPECT_EQ(ids, (std::set<std::string>{"0-Anarchism", "1-Autism", "2-Albedo", "3-A",
                                        "4-Alabama"}));
  auto rows = fixture::ParseTables(r.out);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Action(), "write");
  EXPECT_EQ(rows[0].Samples(), 5);
}

TEST(WriteRun, FilteredDumpAndVeskRequests) {
  fixture::ScriptedServer server(EngineLike);
  auto r = RunProgram({SEARCHBENCH_BIN, "-a", server.Addr(), "-e", "vesksearch", "-t", "write",
                       "-f", kWikeryDump, "-n", "2", "-c", "1"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const auto all = server.Requests();
  ASSERT_GE(all.size(), 2u);
  // For this engine the index is removed with a plain DEL of its key before it is created again.
  EXPECT_EQ(all[0].args, (std::vector<std::string>{"DEL", "vesksearch"}));
  EXPECT_EQ(all[1].args[0], "VKS.CREATEINDEX");
  // The second article is a disambiguation page: it is skipped and uses no
  // number; -n 2 stops after the second accepted one.
  const auto adds = WithCommand(all, "VKS.ADDDOC");
  ASSERT_EQ(adds.size(), 2u);
  // The document id follows the WITH_ID word, at index 4 of each add.
  EXPECT_EQ(adds[0].args[3], "WITH_ID");
  EXPECT_EQ(adds[0].args[4], "0-Ahmad_Reza_Pourdastan");
  EXPECT_EQ(adds[1].args[4], "1-ECS_Electrochemistry_Letters");
}

TEST(WriteRun, BigJsonFileInOverwriteMode) {
  char path[] = "/tmp/searchbench-bigjson-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  // Starts with a UTF-8 byte order mark and ends with a newline; the check below expects these
  // bytes sent unchanged as the value.
  const std::string body = "\xef\xbb\xbf{\"title\": \"big\"}\n";
  ASSERT_EQ(::write(fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
  ::close(fd);
  fixture::ScriptedServer server(EngineLike);
  // -j wins over -f, whose file does not even exist.
  auto r = RunProgram({SEARCHBENCH_BIN, "-a", server.Addr(), "-e", "redisearch", "-t", "write",
                       "-f", "/nonexistent", "-j", path, "-n", "3", "-c", "2", "-o", "1"});
  ::unlink(path);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("Start to load json documents from file " + std::string(path) + " \n"),
            std::string::npos);
  const auto sets = WithCommand(server.Requests(), "JSON.SET");
  // -n 3 with -o 1 sends the one document three times, each under the same key overwrite_doc_id.
  ASSERT_EQ(sets.size(), 3u);
  for (const auto& s : sets)
    EXPECT_EQ(s.args, (std::vector<std::string>{"JSON.SET", "overwrite_doc_id", "$", body}));
}

TEST(WriteRun, RefusalsAndFatalErrors) {
  // Only the create is refused, so the third run fails after loading and dropping, at index
  // creation.
  fixture::ScriptedServer server([](const Request& r) {
    if (r.args[0] == "FT.CREATE") return Answer::Reply("-ERR index exists\r\n");
    return Answer::Reply("+OK\r\n");
  });
  const std::vector<std::string> base = {SEARCHBENCH_BIN, "-a", server.Addr(), "-e",
                                         "redisearch",    "-t", "write"};
  auto run = [&](std::vector<std::string> extra) {
    auto argv = base;
    argv.insert(argv.end(), extra.begin(), extra.end());
    return RunProgram(argv);
  };
  auto noFile = run({});
  // A missing option exits with 1; failures while running (unopenable file, refused create) exit
  // with 2.
  EXPECT_EQ(noFile.exitCode, 1);
  EXPECT_EQ(fixture::StripLogPrefixes(noFile.err), "wikiFileName not set\n");

  auto missing = run({"-f", "/nonexistent/dump.xml"});
  EXPECT_EQ(missing.exitCode, 2);
  EXPECT_NE(missing.err.find("open /nonexistent/dump.xml: "), std::string::npos) << missing.err;

  auto createFails = run({"-f", kToyDump});
  EXPECT_EQ(createFails.exitCode, 2);
  // No result table is printed once the create has failed.
  EXPECT_EQ(createFails.out, "");
  EXPECT_NE(createFails.err.find("ERR index exists\n"), std::string::npos) << createFails.err;
}

TEST(SearchRunConnections, OnePerWorkerInAnyBase) {
  const struct {
    const char* c;
    int want;
  } kCases[] = {{"0x10", 16}, {"010", 8}, {"3", 3}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.c);
    fixture::ScriptedServer server(EngineLike);
    auto r = RunProgram({SEARCHBENCH_BIN, "-a", server.Addr(), "-e", "redisearch", "-t",
                         "search", "-q", "x", "-n", "40", "-c", c.c});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Waits until the server has counted want accepts, so the exact comparison below does not race
    // the server's accept loop.
    server.WaitForAccepted(c.want);
    EXPECT_EQ(server.Accepted(), c.want);
    std::set<int> used;
    // The distinct connections that carried searches: one per worker means each worker used its
    // own connection.
    for (const auto& q : WithCommand(server.Requests(), "FT.SEARCH")) used.insert(q.conn);
    EXPECT_EQ(static_cast<int>(used.size()), c.want);
    EXPECT_EQ(fixture::ParseTables(r.out).at(0).Samples(), 40);
  }
}

TEST(ReadWriteRun, PrintsTwoTablesCountingRealWrites) {
  fixture::ScriptedServer server(EngineLike);
  auto r = RunProgram({SEARCHBENCH_BIN, "-a", server.Addr(), "-e", "redisearch", "-t",
                       "readwrite", "-f", kToyDump, "-q", "river", "-d", "1", "-c", "2"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto rows = fixture::ParseTables(r.out);
  ASSERT_EQ(rows.size(), 2u) << r.out;
  std::map<std::string, long long> samples;
  for (const auto& row : rows) samples[row.Action()] = row.Samples();
  const auto all = server.Requests();
  // The write count must equal the writes the server received, not the writes that were attempted.
  EXPECT_EQ(samples["write"], static_cast<long long>(WithCommand(all, "JSON.SET").size()));
  EXPECT_EQ(samples["write"], 5);
  EXPECT_EQ(samples["search"], static_cast<long long>(WithCommand(all, "FT.SEARCH").size()));
  EXPECT_GT(samples["search"], 0);
  // Two connection sets of two.
  server.WaitForAccepted(4);
  EXPECT_EQ(server.Accepted(), 4);
}

TEST(ReadWriteRun, MissingQueryBeforePreparation) {
  fixture::ScriptedServer server(EngineLike);
  auto r = RunProgram({SEARCHBENCH_BIN, "-a", server.Addr(), "-e", "redisearch", "-t",
                       "readwrite", "-f", kToyDump, "-d", "1", "-c", "1"});
  // A missing -q is a usage error, exit 1, with the usage text following the message.
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(fixture::StripLogPrefixes(r.err).find("search query not set\nUsage of "),
            std::string::npos);
  // Refused before the dump is loaded or the index dropped.
  EXPECT_EQ(fixture::StripLogPrefixes(r.err).find("Start to load"), std::string::npos);
  EXPECT_TRUE(server.Requests().empty());
}

TEST(ReadWriteRun, RefusesTooLongRuns) {
  fixture::ScriptedServer server(EngineLike);
  // 9223372037 seconds is just over what int64 nanoseconds can hold (about 9223372036.85 s), so
  // the duration is refused.
  auto r = RunProgram({SEARCHBENCH_BIN, "-a", server.Addr(), "-e", "redisearch", "-t",
                       "readwrite", "-f", kToyDump, "-q", "x", "-d", "9223372037"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("-d"), std::string::npos) << r.err;
  // Refused before the index is created: no create request reaches the server.
  EXPECT_EQ(WithCommand(server.Requests(), "FT.CREATE").size(), 0u);
}

}  // namespace

}  // namespace searchbench
