// The reference server against real RediSearch 1.2 (redis-server with the
// redis-redisearch module): the same documents, indexed as each is fed
// (FT.CREATE ... SCHEMA and FT.ADD there; FT.CREATE ON JSON and JSON.SET
// here, as the benchmark sends them), must give the same matches for a table
// of queries of every kind. The documents keep out of what the two read
// differently (see query.h): no inflected forms of a queried word, which
// RediSearch would stem, no queried phrase across two fields, and no phrase
// that RediSearch 1.2 matches loosely (a word twice in it, or @field: before
// it).
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "fixture/redis_server.h"
#include "testclient.h"

namespace searchserver {
namespace {

struct Doc {
  const char* key;
  const char* title;
  const char* abstract;
};

const Doc kDocs[] = {
    {"k01", "River Delta", "The Nile delta of the river lies north of the desert"},
    {"k02", "Airline", "A small airline from the river city flies south"},
    {"k03", "Mountain Pass", "High peaks above the delta river and a mountain lake"},
    {"k04", "Lake", "Quiet water, high hills and med meadows"},
    {"k05", "High River", "Nothing here but sand"},
    {"k06", "Riverside Park", "river river delta delta"},
    {"k07", "Desert", "Hot sand dunes, no water, high winds"},
    {"k08", "City Hall", "The city council meets north of the river"},
    {"k09", "Valley", "A green valley with a quiet river and a delta"},
    {"k10", "Harbor", "Ships sail from the harbor to the delta city"},
};

// The total and the sorted keys of an FT.SEARCH ... NOCONTENT reply, or the
// error text of an error reply.
struct Answer {
  std::int64_t total = -1;
  std::vector<std::string> keys;
  std::string error;
};

Answer parse(const std::string& reply) {
  Answer a;
  if (reply.empty() || reply[0] != '*') {
    a.error = reply.empty() ? "no reply" : reply;
    return a;
  }
  std::size_t at = reply.find("\r\n") + 2;
  const std::size_t eol = reply.find("\r\n", at);
  a.total = std::stoll(reply.substr(at + 1, eol - at - 1));
  at = eol + 2;
  while (at < reply.size()) {
    const std::size_t e = reply.find("\r\n", at);
    const std::size_t n = std::stoul(reply.substr(at + 1, e - at - 1));
    a.keys.push_back(reply.substr(e + 2, n));
    at = e + 2 + n + 2;
  }
  std::sort(a.keys.begin(), a.keys.end());
  return a;
}

class ServerVsRediSearch : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(redisearch_.Running()) << redisearch_.StartError();
    ASSERT_TRUE(reference_.Running()) << reference_.StartError();
    TestClient rs(redisearch_.Port()), ref(reference_.Port());
    ASSERT_EQ(rs.Call({"FT.CREATE", "idx", "SCHEMA", "title", "TEXT", "abstract", "TEXT"}), "+OK\r\n");
    ASSERT_EQ(ref.Call({"FT.CREATE", "idx", "ON", "JSON", "SCHEMA", "$.title", "AS", "title", "TEXT", "$.abstract",
                        "AS", "abstract", "TEXT"}),
              "+OK\r\n");
    for (const Doc& d : kDocs) {
      ASSERT_EQ(rs.Call({"FT.ADD", "idx", d.key, "1.0", "FIELDS", "title", d.title, "abstract", d.abstract}),
                "+OK\r\n");
      const nlohmann::json doc = {{"title", d.title}, {"abstract", d.abstract}};
      ASSERT_EQ(ref.Call({"JSON.SET", d.key, "$", doc.dump()}), "+OK\r\n");
    }
  }

  // The answers of RediSearch and of the reference server to query.
  std::pair<Answer, Answer> ask(const std::string& query) {
    const std::vector<std::string> req = {"FT.SEARCH", "idx", query, "NOCONTENT", "LIMIT", "0", "100"};
    TestClient rs(redisearch_.Port()), ref(reference_.Port());
    return {parse(rs.Call(req)), parse(ref.Call(req))};
  }

  fixture::RedisServer redisearch_{{.redisearch = true}};
  fixture::RedisServer reference_{{.referenceServer = SEARCHBENCH_SERVER_BIN}};
};

TEST_F(ServerVsRediSearch, SameMatchesForEveryKindOfQuery) {
  const char* kQueries[] = {
      // Terms and conjunctions.
      "river", "delta", "desert", "river delta", "high river", "city north", "river north city",
      // Unions, and their precedence against conjunctions.
      "desert|harbor", "river|delta", "lake|valley", "airline|harbor|desert", "airline river|lake",
      "lake|airline river", "city river|sand desert", "(lake|airline) river",
      // Phrases: stop words between the words take no place.
      "\"river delta\"", "\"delta river\"", "\"delta city\"", "\"quiet river\"", "\"river city\"",
      "\"high peaks\"", "\"north river\"", "\"desert river\"",
      // Prefixes.
      "riv*", "del*", "mou*", "ci*", "hi*", "des*", "zzz*",
      // Negations.
      "high -med", "river -delta", "delta -city -nile", "-river", "riv* -delta",
      // Mixed, and @field: before one word, phrase or prefix.
      "\"river delta\"|desert", "river|\"delta city\"", "@title:river", "@abstract:delta", "@title:riv*",
      "@title:\"river delta\"",
  };
  int empty = 0;
  for (const char* q : kQueries) {
    SCOPED_TRACE(q);
    const auto [rs, ref] = ask(q);
    ASSERT_EQ(rs.error, "");
    EXPECT_EQ(ref.error, "");
    EXPECT_EQ(ref.total, rs.total);
    EXPECT_EQ(ref.keys, rs.keys);
    empty += rs.total == 0;
  }
  EXPECT_EQ(empty, 2);  // "desert river" and zzz*: the others find something to compare
}

TEST_F(ServerVsRediSearch, BothRefuseMalformedQueries) {
  for (const char* q : {"\"river delta", "river|", "|river", "river||delta", "-", "river -", "(river", "river)",
                        "()", "\"the nile\"", "\"\""}) {
    SCOPED_TRACE(q);
    const auto [rs, ref] = ask(q);
    EXPECT_NE(rs.error, "");
    EXPECT_TRUE(ref.error.starts_with("-ERR bad query: ")) << ref.error;
  }
}

}  // namespace
}  // namespace searchserver
