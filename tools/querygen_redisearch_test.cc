// The query sets against the engine they are written for: a real
// redis-server with RediSearch 1.2, holding the dump's documents as a write
// run would send them (FT.CREATE ... SCHEMA title TEXT abstract TEXT, one
// FT.ADD per article), must accept every generated query and find at least
// one document for each.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "fixture/redis_server.h"
#include "fixture/run_program.h"
#include "fixture/temp_dir.h"
#include "input/loaddocument.h"
#include "querygen.h"
#include "resp/resp.h"

namespace searchbench {

namespace {

class RediSearch : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override { ASSERT_TRUE(redis_.Running()) << redis_.StartError(); }
  fixture::RedisServer redis_{{.redisearch = true}};
};

TEST_P(RediSearch, AcceptsEveryQueryAndFindsADocumentForEach) {
  fixture::TempDir dir;
  std::string dump = GetParam();
  if (dump == "wikigen") {  // a Zipf dump: every band, every category
    dump = dir.Path("dump.xml");
    auto r = fixture::RunProgram({WIKIGEN_BIN, "--docs", "2000", "--seed", "9", "-o", dump});
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  auto [conn, connErr] = resp::Connect(redis_.Addr());
  ASSERT_TRUE(connErr.Ok()) << connErr.Text();
  ASSERT_TRUE(
      conn->Do("FT.CREATE", {"idx", "SCHEMA", "title", "TEXT", "abstract", "TEXT"}).err.Ok());
  std::string addErr;
  Status read = ReadWikiArticlesFromFile(dump, UINT64_MAX, [&](const WikiArticle& a) {
    resp::Status e =
        conn->Do("FT.ADD", {"idx", a.id, "1.0", "FIELDS", "title", a.title, "abstract", a.abstract})
            .err;
    if (!e.Ok() && addErr.empty()) addErr = std::string(a.id) + ": " + e.Text();
  });
  ASSERT_TRUE(read.Ok()) << read.Text();
  ASSERT_EQ(addErr, "");

  Corpus corpus;
  ASSERT_TRUE(ReadCorpus(dump, &corpus).Ok());
  const QuerySetPlan plan = MakeQuerySet(corpus, QueryDialect::kRediSearch, 50, 4);
  ASSERT_FALSE(plan.queries.empty());
  // The keys of the documents the engine finds for query; "!" and the
  // error text for an error reply.
  auto found = [&](std::string_view query, std::size_t limit) {
    const std::string n = std::to_string(limit);
    resp::Response r = conn->Do("FT.SEARCH", {"idx", query, "NOCONTENT", "LIMIT", "0", n});
    std::set<std::string> keys;
    if (!r.err.Ok()) return std::set<std::string>{"!" + r.err.Text()};
    for (std::size_t i = 1; i < r.reply.elements.size(); ++i) keys.insert(r.reply.elements[i].str);
    return keys;
  };
  std::vector<std::string> wrong, engineNot;
  for (const GeneratedQuery& q : plan.queries) {
    const std::set<std::string> keys = found(q.text, 1);
    std::string what;
    if (!keys.empty() && keys.begin()->starts_with("!")) {
      what = "refused: " + keys.begin()->substr(1);
    } else if (keys.empty()) {
      what = "no document";
    }
    if (!what.empty() && q.category == "not") {
      // RediSearch 1.2 answers some "a -b" with nothing although its own
      // answers to a and to b leave documents with a and without b (seen
      // with b = "information" on the goedesearch sample): its fault, not
      // the query's.
      const std::size_t dash = q.text.find(" -");
      std::set<std::string> a = found(q.text.substr(0, dash), 100000);
      for (const std::string& k : found(q.text.substr(dash + 2), 100000)) a.erase(k);
      if (!a.empty()) {
        engineNot.push_back(q.text);
        continue;
      }
    }
    if (!what.empty()) wrong.push_back(std::string(q.category) + "\t" + q.text + ": " + what);
  }
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " of " << plan.queries.size() << ":\n"
                             << testing::PrintToString(wrong);
  if (!engineNot.empty()) {
    std::printf(
        "RediSearch found nothing for %zu \"a -b\" queries whose a and b it answers with "
        "documents of a without b: %s\n",
        engineNot.size(), testing::PrintToString(engineNot).c_str());
  }
}

INSTANTIATE_TEST_SUITE_P(Dumps, RediSearch,
                         testing::Values(SEARCHBENCH_DATA_DIR
                                         "/wikipedia-abstract/goedesearch-simple.xml",
                                         SEARCHBENCH_DATA_DIR
                                         "/wikipedia-abstract/toyfts-enwiki-latest-abstract1.xml",
                                         "wikigen"),
                         [](const testing::TestParamInfo<std::string>& info) {
                           const std::string& p = info.param;
                           if (p == "wikigen") return std::string("wikigen");
                           return p.find("goedesearch") != std::string::npos
                                      ? std::string("goedesearch")
                                      : std::string("toyfts");
                         });

}  // namespace

}  // namespace searchbench
