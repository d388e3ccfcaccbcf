/*
 * Tests the RediSearch back end against a scripted server, which records each request with the
 * number of the connection that sent it and answers with fixed RESP replies, and once against a
 * real Redis with RediSearch loaded. The checks cover the schema argument list, the exact requests
 * each operation sends and on which connection, what each reply kind means for errors and totals,
 * worker indices with no connection, and a real server's refusal. Every back end is made through
 * MustOpen, so the auth requests sent while opening appear first in the request log.
 */
#include "engines/redisearch.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fixture/redis_server.h"
#include "fixture/scripted_server.h"

namespace searchbench {

namespace {

using fixture::Answer;
using fixture::Request;
using fixture::ScriptedServer;
using Args = std::vector<std::string>;

// One field group a line.
// clang-format off
const Args kStandardCreate = {
    "FT.CREATE", "redisearch", "ON", "JSON", "SCHEMA",
    "$.id", "AS", "id", "TEXT",
    "$.url", "AS", "url", "TEXT", "NOINDEX",
    "$.title", "AS", "title", "TEXT",
    "$.abstract", "AS", "abstract", "TEXT",
    "$.abstract_len", "AS", "abstract_len", "NUMERIC",
    "$.url_len", "AS", "url_len", "NUMERIC",
    "$.title_len", "AS", "title_len", "NUMERIC"};
// clang-format on

// An error's text, "" for success.
std::string TextOf(const Status& s) { return s.Ok() ? "" : s.Text(); }

// NewRediSearchIndex takes the schema as a shared pointer to a const list, so each test builds one
// here from the analyzer.
std::shared_ptr<const std::vector<std::string>> Schema(const std::string& analyzer) {
  return std::make_shared<const std::vector<std::string>>(BuildRediSchema(analyzer));
}

// A failed open is recorded with EXPECT, not ASSERT, so the caller receives a null index and
// checks it itself. With an empty password no request is sent while opening, as the empty request
// log in WorkerWithoutConnectionIsAnError shows.
std::unique_ptr<Index> MustOpen(const std::string& addr, const std::string& analyzer,
                                std::int64_t concurrency = 1, const std::string& pass = "") {
  auto [index, err] = NewRediSearchIndex(addr, pass, "redisearch", Schema(analyzer), concurrency);
  EXPECT_TRUE(err.Ok()) << err.Text();
  // A name from a structured binding is not moved implicitly on return, and a unique_ptr cannot be
  // copied, so the move is needed.
  return std::move(index);
}

TEST(BuildRediSchema, LanguageOnlyForOtherAnalyzers) {
  // Skipping "FT.CREATE", the name, "ON" and "JSON" leaves the schema part: "SCHEMA" plus
  // 4+5+4+4+4+4+4 words for the seven field groups, 30 in all.
  const Args standard(kStandardCreate.begin() + 4, kStandardCreate.end());
  EXPECT_EQ(BuildRediSchema("standard"), standard);
  EXPECT_EQ(standard.size(), 30u);
  // The match is exact, so a different case, an empty text and a trailing space all count as other
  // analyzers and get the language prefix.
  for (std::string analyzer : {"Standard", "", "chinese", "standard "}) {
    SCOPED_TRACE(analyzer);
    Args want = {"LANGUAGE", "CHINESE"};
    want.insert(want.end(), standard.begin(), standard.end());
    EXPECT_EQ(BuildRediSchema(analyzer), want);
  }
}

// Every operation's request, byte for byte, on the right connection.
TEST(RediSearchIndex, ExactRequests) {
  for (std::string analyzer : {"standard", "chinese"}) {
    SCOPED_TRACE(analyzer);
    // FT.SEARCH gets a one-element array whose total is 0; every other request gets OK.
    ScriptedServer server([](const Request& r) {
      return Answer::Reply(r.args[0] == "FT.SEARCH" ? "*1\r\n:0\r\n" : "+OK\r\n");
    });
    // Concurrency 3 with a password opens connections 0, 1 and 2, each authenticated in that order
    // before any operation.
    auto index = MustOpen(server.Addr(), analyzer, 3, "pw");
    ASSERT_TRUE(index);
    ASSERT_TRUE(index->Drop().Ok());
    ASSERT_TRUE(index->Create().Ok());
    // The thread index picks the connection: 2 here, and 1 for the search below.
    ASSERT_TRUE(index->IndexDoc({"doc-7", R"({"id":"doc-7"})"}, 2).Ok());
    ASSERT_TRUE(index->Search("@title:river", analyzer, 1).err.Ok());

    Args create = kStandardCreate;
    // "LANGUAGE" "CHINESE" sits in upper case between "JSON" and "SCHEMA", while the search
    // appends "LANGUAGE" "chinese" in lower case at the end.
    if (analyzer != "standard") create.insert(create.begin() + 4, {"LANGUAGE", "CHINESE"});
    Args search = {"FT.SEARCH", "redisearch", "@title:river"};
    if (analyzer != "standard") search.insert(search.end(), {"LANGUAGE", "chinese"});
    // clang-format off
    const std::vector<std::pair<int, Args>> want = {
        {0, {"auth", "pw"}},
        {1, {"auth", "pw"}},
        {2, {"auth", "pw"}},
        {0, {"FT.DROPINDEX", "redisearch", "DD"}},
        {0, create},
        {2, {"JSON.SET", "doc-7", "$", R"({"id":"doc-7"})"}},
        {1, search},
    };
    // clang-format on
    std::vector<Request> got = server.Requests();
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got[i].conn, want[i].first) << i;
      EXPECT_EQ(got[i].args, want[i].second) << i;
    }
    // The creation request is the fifth recorded: 4 leading words plus 30 schema words gives 34,
    // and 36 with the language pair.
    EXPECT_EQ(got[4].args.size(), analyzer == "standard" ? 34u : 36u);
  }
}

// Only the text OK succeeds; an error reply's message is passed on unchanged, other status or bulk
// text is wrapped with a prefix and a trailing newline, and a nil reply gives the connection's own
// error.
TEST(RediSearchIndex, CreateReplies) {
  const struct {
    std::string reply, want;
  } kCases[] = {
      {"+OK\r\n", ""},
      {"-Index already exists\r\n", "Index already exists"},
      {"+Busy\r\n", "Create index err: Busy\n"},
      {"$3\r\nyes\r\n", "Create index err: yes\n"},
      {"$-1\r\n", "resp: nil returned"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.reply);
    // The case is captured by reference; each iteration's server is destroyed at the end of that
    // iteration, before the case changes.
    ScriptedServer server([&](const Request&) { return Answer::Reply(c.reply); });
    auto index = MustOpen(server.Addr(), "standard");
    Status s = index->Create();
    EXPECT_EQ(TextOf(s), c.want);
  }
}

// Search reads only the reply's kind and its total; Index and Drop only the
// error.
TEST(RediSearchIndex, WhatEachReplyMeans) {
  const struct {
    std::string reply;
    std::string search, indexDoc, drop;  // "" for success
    // Cases that fail leave total at its default 0, which Search returns alongside an error.
    std::int64_t total = 0;
  } kCases[] = {
      {"*3\r\n:41\r\n$4\r\ndoc1\r\n*2\r\n$5\r\ntitle\r\n$5\r\nRiver\r\n", "", "", "", 41},
      {"*1\r\n:0\r\n", "", "", "", 0},
      {"*0\r\n", "", "", "", -1},
      {"-ERR Syntax error\r\n", "ERR Syntax error", "ERR Syntax error", "ERR Syntax error"},
      {"$-1\r\n", "resp: nil returned", "", ""},
      {"+OK\r\n", "resp: cannot convert status reply to list", "", ""},
      {":1\r\n", "resp: cannot convert integer reply to list", "", ""},
  };
  // The same reply answers Search, JSON.SET and FT.DROPINDEX: IndexDoc and Drop fail only on an
  // error reply, while Search needs an array, and an empty array gives total -1.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.reply);
    ScriptedServer server([&](const Request&) { return Answer::Reply(c.reply); });
    auto index = MustOpen(server.Addr(), "standard");
    SearchResult r = index->Search("river", "standard", 0);
    EXPECT_EQ(TextOf(r.err), c.search);
    EXPECT_EQ(r.total, c.total);
    Status s = index->IndexDoc({"1", "{}"}, 0);
    EXPECT_EQ(TextOf(s), c.indexDoc);
    s = index->Drop();
    EXPECT_EQ(TextOf(s), c.drop);
  }
}

// Concurrency 2 gives connections 0 and 1 only, so thread indices 2 and -1 are refused before any
// request is sent.
TEST(RediSearchIndex, WorkerWithoutConnectionIsAnError) {
  ScriptedServer server;
  auto index = MustOpen(server.Addr(), "standard", 2);
  EXPECT_EQ(TextOf(index->IndexDoc({"1", "{}"}, 2)), "no connection for worker 2 (connections: 2)");
  EXPECT_FALSE(index->Search("q", "standard", -1).err.Ok());
  EXPECT_TRUE(server.Requests().empty());

  // Concurrency 0 is refused when opening, and no back end comes back.
  auto [none, err] = NewRediSearchIndex(server.Addr(), "", "redisearch", Schema("standard"), 0);
  EXPECT_EQ(TextOf(err), "concurrency must be at least 1");
  EXPECT_EQ(none, nullptr);
}

// RediSearch 1.2 knows no JSON: it refuses the creation request, and Create
// returns the server's message unchanged.
TEST(RediSearchIndex, RealRediSearchRefusesJsonIndex) {
  // A real server with a password and the RediSearch module; the test stops if it did not start.
  fixture::RedisServer redis({.password = "pw", .redisearch = true});
  ASSERT_TRUE(redis.Running()) << redis.StartError();
  auto index = MustOpen(redis.Addr(), "standard", 2, "pw");
  ASSERT_TRUE(index);
  Status s = index->Create();
  ASSERT_FALSE(s.Ok());
  // The server's parse error comes back as Create's error, without the "Create index err" wrapping
  // used for unexpected text.
  EXPECT_EQ(TextOf(s), "Could not parse field spec");
  // Searches pass the server's refusal through, and succeed on an array.
  EXPECT_EQ(TextOf(index->Search("river", "standard", 1).err), "Unknown Index name");
  // A separate connection makes a plain index under the same name and adds one document with
  // FT.ADD, so that the back end's searches now find an index.
  auto [conn, err] = resp::Connect(redis.Addr());
  ASSERT_TRUE(err.Ok());
  ASSERT_TRUE(conn->Do("auth", {"pw"}).err.Ok());
  ASSERT_TRUE(conn->Do("FT.CREATE", {"redisearch", "SCHEMA", "title", "TEXT"}).err.Ok());
  ASSERT_TRUE(conn->Do("FT.ADD", {"redisearch", "d1", "1.0", "FIELDS", "title", "river"}).err.Ok());
  // Both forms of the search request are accepted, including the one that ends in "LANGUAGE"
  // "chinese".
  for (std::string analyzer : {"standard", "chinese"}) {
    SearchResult r = index->Search("river", analyzer, 1);
    EXPECT_TRUE(r.err.Ok()) << r.err.Text();
  }
}

}  // namespace

}  // namespace searchbench
