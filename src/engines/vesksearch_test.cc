/*
 * Tests the Vesk back end against a scripted server that records each request with its connection
 * number. The checks cover the fixed mapping text and how the analyzer and threshold are written
 * into it, the exact requests each operation sends, what each reply kind means for Create, Search,
 * IndexDoc and Drop, how VksTotal reads totals, and worker indices with no connection.
 */
#include "engines/vesksearch.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fixture/scripted_server.h"

namespace searchbench {

namespace {

using fixture::Answer;
using fixture::Request;
using fixture::ScriptedServer;
using Args = std::vector<std::string>;

// The compact mapping text with keys sorted at every level; it is 346 bytes long.
const std::string kDefaultSchema =
    R"({"mappings":{"properties":{"abstract":{"analyzer":"standard","type":"text"},)"
    R"("abstract_len":{"type":"integer"},"id":{"type":"keyword"},)"
    R"("title":{"analyzer":"standard","type":"text"},"title_len":{"type":"integer"},)"
    R"("url":{"index":false,"type":"keyword"},"url_len":{"type":"integer"}}},)"
    R"("settings":{"compress_doc":{"enable":true,"size":"10000000000"}}})";

std::string TextOf(const Status& s) { return s.Ok() ? "" : s.Text(); }

std::unique_ptr<Index> MustOpen(const std::string& addr, std::int64_t concurrency = 1,
                                const std::string& pass = "") {
  // Every back end here uses analyzer "standard" and threshold "10000000000", so Create sends
  // exactly kDefaultSchema.
  auto [index, err] = NewVeskSearchIndex(addr, pass, "vesksearch",
                                         BuildVksSchema("standard", "10000000000"), concurrency);
  EXPECT_TRUE(err.Ok()) << err.Text();
  return std::move(index);
}

TEST(BuildVksSchema, DefaultsGiveTheFixedText) {
  EXPECT_EQ(BuildVksSchema("standard", "10000000000"), kDefaultSchema);
  // The length check catches stray whitespace that a text diff would make hard to see.
  EXPECT_EQ(kDefaultSchema.size(), 346u);
}

TEST(BuildVksSchema, SizeAndAnalyzerAreWrittenAsJsonStrings) {
  const struct {
    std::string analyzer, size;
    std::string wantAnalyzer, wantSize;
  } kCases[] = {
      {"standard", "0", R"("standard")", R"("size":"0")"},
      {"standard", "18446744073709551615", R"("standard")", R"("size":"18446744073709551615")"},
      {"ik<max>&\"", "1", R"("ik\u003cmax\u003e\u0026\"")", R"("size":"1")"},
      {"", "1", R"("")", R"("size":"1")"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.analyzer + " " + c.size);
    std::string want = kDefaultSchema;
    // Each search resumes after the inserted text, so a replacement that contains the searched
    // text cannot loop.
    auto replaceAll = [&](const std::string& from, const std::string& to) {
      for (std::size_t at = want.find(from); at != std::string::npos;
           at = want.find(from, at + to.size()))
        want.replace(at, from.size(), to);
    };
    // Both text fields carry the analyzer, so both occurrences are replaced.
    replaceAll(R"("standard")", c.wantAnalyzer);
    replaceAll(R"("size":"10000000000")", c.wantSize);
    EXPECT_EQ(BuildVksSchema(c.analyzer, c.size), want);
  }
}

TEST(VeskSearchIndex, ExactRequests) {
  ScriptedServer server([](const Request& r) {
    // The 11-byte bulk {"total":0} is a search reply with total 0; every other request gets OK.
    return Answer::Reply(r.args[0] == "VKS.SEARCH" ? "$11\r\n{\"total\":0}\r\n" : "+OK\r\n");
  });
  auto index = MustOpen(server.Addr(), 3, "pw");
  ASSERT_TRUE(index);
  ASSERT_TRUE(index->Drop().Ok());
  ASSERT_TRUE(index->Create().Ok());
  // Thread index 1 sends on connection 1, and the search with index 2 on connection 2.
  ASSERT_TRUE(index->IndexDoc({"doc-7", R"({"id":"doc-7"})"}, 1).Ok());
  // The analyzer reaches the engine through the mapping only.
  ASSERT_TRUE(index->Search("river delta", "chinese", 2).err.Ok());

  const std::vector<std::pair<int, Args>> want = {
      {0, {"auth", "pw"}},
      {1, {"auth", "pw"}},
      {2, {"auth", "pw"}},
      {0, {"DEL", "vesksearch"}},
      {0, {"VKS.CREATEINDEX", "vesksearch", kDefaultSchema}},
      {1, {"VKS.ADDDOC", "vesksearch", R"({"id":"doc-7"})", "WITH_ID", "doc-7"}},
      {2, {"VKS.SEARCH", "vesksearch", "river delta"}},
  };
  std::vector<Request> got = server.Requests();
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].conn, want[i].first) << i;
    EXPECT_EQ(got[i].args, want[i].second) << i;
  }
}

// Every case sends the same reply to all four operations: IndexDoc and Drop fail only on an error
// reply, Search needs text, and Create needs exactly OK.
TEST(VeskSearchIndex, WhatEachReplyMeans) {
  const struct {
    std::string reply;
    std::string create, search, indexDoc, drop;  // "" for success
    std::int64_t total = 0;
  } kCases[] = {
      {"+OK\r\n", "", "", "", "", -1},
      {"$14\r\n{\"hits\":[1,2]}\r\n", "Create index err: {\"hits\":[1,2]}\n", "", "", "", -1},
      {"$25\r\n{\"total\":12,\"hits\":[1,2]}\r\n",
       "Create index err: {\"total\":12,\"hits\":[1,2]}\n", "", "", "", 12},
      {"+Done\r\n", "Create index err: Done\n", "", "", "", -1},
      {"-ERR index exists\r\n", "ERR index exists", "ERR index exists", "ERR index exists",
       "ERR index exists"},
      {"*2\r\n:1\r\n$2\r\nd1\r\n", "resp: cannot convert array reply to text",
       "resp: cannot convert array reply to text", "", ""},
      {":1\r\n", "resp: cannot convert integer reply to text",
       "resp: cannot convert integer reply to text", "", ""},
      {"$-1\r\n", "resp: nil returned", "resp: nil returned", "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.reply);
    ScriptedServer server([&](const Request&) { return Answer::Reply(c.reply); });
    auto index = MustOpen(server.Addr());
    EXPECT_EQ(TextOf(index->Create()), c.create);
    SearchResult r = index->Search("river", "standard", 0);
    EXPECT_EQ(TextOf(r.err), c.search);
    EXPECT_EQ(r.total, c.total);
    EXPECT_EQ(TextOf(index->IndexDoc({"1", "{}"}, 0)), c.indexDoc);
    EXPECT_EQ(TextOf(index->Drop()), c.drop);
  }
}

// Only the first total counts: the nested 9 is ignored, a space after the colon is skipped, and a
// quoted or cut-off value gives -1.
TEST(VksTotal, ReadsTheFirstTotal) {
  const struct {
    const char* reply;
    std::int64_t want;
  } kCases[] = {
      {R"({"total":0,"hits":[]})", 0},
      {R"({"hits":[{"id":"a"}],"total": 3051})", 3051},
      {R"({"total":7,"hits":[{"source":{"total":9}}]})", 7},
      {R"({"total":-1})", -1},
      {R"({"total":"5"})", -1},
      {R"({"total":)", -1},
      {"OK", -1},
  };
  for (const auto& c : kCases) EXPECT_EQ(VksTotal(c.reply), c.want) << c.reply;
}

TEST(VeskSearchIndex, WorkerWithoutConnectionIsAnError) {
  ScriptedServer server;
  // Concurrency 1 gives connection 0 only, so Search on 1 and IndexDoc on -3 are refused before
  // any request is sent.
  auto index = MustOpen(server.Addr(), 1);
  EXPECT_EQ(TextOf(index->Search("q", "standard", 1).err),
            "no connection for worker 1 (connections: 1)");
  EXPECT_FALSE(index->IndexDoc({"1", "{}"}, -3).Ok());
  EXPECT_TRUE(server.Requests().empty());
  // Negative concurrency is refused the same way as 0.
  auto [none, err] = NewVeskSearchIndex(server.Addr(), "", "vesksearch", "{}", -1);
  EXPECT_EQ(TextOf(err), "concurrency must be at least 1");
}

}  // namespace

}  // namespace searchbench
