/*
 * Tests drive Engine::Execute with requests held as word lists and compare the exact RESP bytes of
 * each reply. Most tests are scripts of Steps run in order on one Engine and Session, so every
 * step sees the state the earlier steps left behind. FT.SEARCH replies are built by ftReply from
 * keys and stored JSON texts. VKS.SEARCH replies are parsed by vksResult, so those checks look
 * only at the total and the hit ids.
 */
#include "commands.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "query.h"

namespace searchserver {
namespace {

using Args = std::vector<std::string>;

// The creation requests the benchmark sends with its default settings.
const Args kFtCreate = {"FT.CREATE", "redisearch", "ON", "JSON", "SCHEMA",
                        "$.id", "AS", "id", "TEXT",
                        "$.url", "AS", "url", "TEXT", "NOINDEX",
                        "$.title", "AS", "title", "TEXT",
                        "$.abstract", "AS", "abstract", "TEXT",
                        "$.abstract_len", "AS", "abstract_len", "NUMERIC",
                        "$.url_len", "AS", "url_len", "NUMERIC",
                        "$.title_len", "AS", "title_len", "NUMERIC"};
// A valid Vesk mapping with text, keyword and integer properties, a url keyword with
// "index":false, and a settings object. The tests use it every time a Vesk index must exist.
const char kVksMapping[] =
    R"({"mappings":{"properties":{"abstract":{"analyzer":"standard","type":"text"},"abstract_len":{"type":"integer"},)"
    R"("id":{"type":"keyword"},"title":{"analyzer":"standard","type":"text"},"title_len":{"type":"integer"},)"
    R"("url":{"index":false,"type":"keyword"},"url_len":{"type":"integer"}}},)"
    R"("settings":{"compress_doc":{"enable":true,"size":"10000000000"}}})";

// Each call starts from an empty buffer, so the reply it returns belongs to that request alone.
std::string run(Engine& e, Session& s, const Args& args) {
  std::string out;
  e.Execute(s, args, out);
  return out;
}

// The RESP bulk string of s; the length counts bytes. Example: bulk("hi") is "$2\r\nhi\r\n".
std::string bulk(std::string_view s) { return "$" + std::to_string(s.size()) + "\r\n" + std::string(s) + "\r\n"; }

// The FT.SEARCH reply for total and the (key, compact JSON) hits.
std::string ftReply(int total, std::vector<std::pair<std::string, std::string>> hits) {
  // The array holds one integer for the total, then per hit the key and a two-element array of "$"
  // and the document text. Example: two hits give "*5\r\n:2\r\n" followed by the hits; NOCONTENT
  // replies are written out by hand instead.
  std::string r = "*" + std::to_string(1 + 2 * hits.size()) + "\r\n:" + std::to_string(total) + "\r\n";
  for (const auto& [key, doc] : hits) r += bulk(key) + "*2\r\n" + bulk("$") + bulk(doc);
  return r;
}

// One request of a script with the reply it must produce.
struct Step {
  Args args;
  std::string want;  // the exact reply, or its beginning when it ends in "..."
};

// SCOPED_TRACE prints the request beside any failed expectation, so a failure inside a long script
// can be found.
void runScript(Engine& e, Session& s, const std::vector<Step>& script) {
  for (const Step& step : script) {
    SCOPED_TRACE(testing::PrintToString(step.args));
    const std::string got = run(e, s, step.args);
    // When want ends in "...", only the text before the dots must match and the reply must end in
    // CRLF; these steps are used where the end of an error message comes from the JSON parser.
    if (step.want.ends_with("...")) {
      EXPECT_EQ(got.substr(0, step.want.size() - 3), step.want.substr(0, step.want.size() - 3));
      EXPECT_TRUE(got.ends_with("\r\n"));
    } else {
      EXPECT_EQ(got, step.want);
    }
  }
}

// Appends words to a copy of a; with(kFtCreate, {}) is simply a copy of the request.
Args with(Args a, std::initializer_list<std::string> more) {
  a.insert(a.end(), more);
  return a;
}

// The ...Dump texts are what the server stores and returns: the same document with its keys in
// sorted order, not the text that was sent.
const char kDoc1[] = R"({"id":"1-A","title":"River Delta","abstract":"The Nile delta","url":"https://x/wiki/A"})";
const char kDoc1Dump[] = R"({"abstract":"The Nile delta","id":"1-A","title":"River Delta","url":"https://x/wiki/A"})";
const char kDoc2[] = R"({"id":"2-B","title":"Delta","abstract":"An airline of the river city","url":"u"})";
const char kDoc2Dump[] = R"({"abstract":"An airline of the river city","id":"2-B","title":"Delta","url":"u"})";
// Every FT.SEARCH bad-query error ends in "; ", the accepted query form from query.h, and CRLF.
const std::string kFtForm = "; " + std::string(kFtQueryForm) + "\r\n";

// The unknown-command step expects the CR and LF inside an argument to show up as spaces, so the
// error stays on one line. The AUTH step expects an error because this engine has no password set.
TEST(ServerCommands, GeneralCommands) {
  Engine e("");
  Session s;
  runScript(e, s,
            {
                {{"PING"}, "+PONG\r\n"},
                {{"ping", "hi"}, "$2\r\nhi\r\n"},
                {{"PING", "a", "b"}, "-ERR wrong number of arguments for 'ping' command\r\n"},
                {{"Echo", "x\r\ny"}, "$4\r\nx\r\ny\r\n"},
                {{"ECHO"}, "-ERR wrong number of arguments for 'echo' command\r\n"},
                {{"nosuch", "a", "b\r\n"}, "-ERR unknown command 'nosuch', with args beginning with: 'a' 'b  ' \r\n"},
                {{"AUTH", "x"}, "-ERR AUTH <password> called without any password configured for the default user. "
                                "Are you sure your configuration is correct?\r\n"},
                {{"CONFIG", "GET", "save"}, "*2\r\n$4\r\nsave\r\n$0\r\n\r\n"},
                {{"config", "get", "appendonly"}, "*2\r\n$10\r\nappendonly\r\n$2\r\nno\r\n"},
                {{"CONFIG", "SET", "x", "y"}, "-ERR CONFIG subcommand not supported: only CONFIG GET\r\n"},
                {{"COMMAND", "DOCS"}, "*0\r\n"},
                {{"DEL", "a", "b"}, ":0\r\n"},
                {{"DEL"}, "-ERR wrong number of arguments for 'del' command\r\n"},
                {{"JSON.SET", "a", "$", "{}"}, "+OK\r\n"},
                {{"DBSIZE"}, ":1\r\n"},
                {{"FLUSHALL"}, "+OK\r\n"},
                {{"DBSIZE"}, ":0\r\n"},
            });
  // QUIT only sets the flag and replies OK; closing the connection is left to whoever runs
  // Execute.
  EXPECT_FALSE(s.quit);
  EXPECT_EQ(run(e, s, {"QUIT"}), "+OK\r\n");
  EXPECT_TRUE(s.quit);
}

// Authentication belongs to each Session: once s has succeeded, other still gets NOAUTH. AUTH with
// no password reaches the arity check because AUTH is allowed before authentication. A user other
// than "default" gets WRONGPASS even with the right password, and four words get a syntax error.
TEST(ServerCommands, AuthGuardsEverythingButAuthAndQuit) {
  Engine e("secret");
  Session s, other;
  runScript(e, s,
            {
                {{"PING"}, "-NOAUTH Authentication required.\r\n"},
                {{"FT.SEARCH", "redisearch", "x"}, "-NOAUTH Authentication required.\r\n"},
                {{"AUTH"}, "-ERR wrong number of arguments for 'auth' command\r\n"},
                {{"auth", "wrong"}, "-WRONGPASS invalid username-password pair or user is disabled.\r\n"},
                {{"AUTH", "admin", "secret"}, "-WRONGPASS invalid username-password pair or user is disabled.\r\n"},
                {{"AUTH", "a", "b", "c"}, "-ERR syntax error\r\n"},
                {{"auth", "secret"}, "+OK\r\n"},
                {{"PING"}, "+PONG\r\n"},
                {{"AUTH", "default", "secret"}, "+OK\r\n"},
            });
  EXPECT_EQ(run(e, other, {"PING"}), "-NOAUTH Authentication required.\r\n");
}

TEST(ServerCommands, RediSearchCommands) {
  Engine e("");
  Session s;
  // The script covers the index lifecycle: a document stored before FT.CREATE is found afterwards,
  // and every failed FT.CREATE leaves no index behind. Search cases cover field restriction,
  // negation, OR, phrase, prefix and NOCONTENT; LIMIT 1 1 keeps the total at 2 but returns only
  // the second hit. Replacing doc:1 removes its old words, and DEL removes doc:2 from results.
  // Finally, FT.DROPINDEX keeps the documents unless DD is given; with dd, DBSIZE drops to 0.
  runScript(
      e, s,
      {
          {{"FT.SEARCH", "redisearch", "x"}, "-Unknown Index name\r\n"},
          {{"FT.DROPINDEX", "redisearch", "DD"}, "-Unknown Index name\r\n"},
          {{"FT.SEARCH", "redisearch"}, "-ERR wrong number of arguments for 'ft.search' command\r\n"},
          // A document stored before the index exists is indexed when it is made.
          {{"JSON.SET", "doc:1", "$", kDoc1}, "+OK\r\n"},
          {with(kFtCreate, {}), "+OK\r\n"},
          {with(kFtCreate, {}), "-Index already exists\r\n"},
          {{"FT.CREATE", "x", "ON", "HASH", "SCHEMA", "$.a", "AS", "a", "TEXT"},
           "-ERR bad schema: only ON JSON indexes are supported\r\n"},
          {{"FT.CREATE", "x"}, "-ERR bad schema: only ON JSON indexes are supported\r\n"},
          {{"FT.CREATE", "x", "ON", "JSON"}, "-ERR bad schema: SCHEMA is missing\r\n"},
          {{"FT.CREATE", "x", "ON", "JSON", "SCHEMA"}, "-ERR bad schema: no field after SCHEMA\r\n"},
          {{"FT.CREATE", "x", "ON", "JSON", "PREFIX", "1", "p", "SCHEMA", "$.a", "TEXT"},
           "-ERR bad schema: unsupported option 'PREFIX' (accepted: LANGUAGE <language>, then SCHEMA)\r\n"},
          {{"FT.CREATE", "x", "ON", "JSON", "SCHEMA", "$.a", "AS", "a", "TAG"},
           "-ERR bad schema: field 'a' needs the type TEXT or NUMERIC\r\n"},
          {{"FT.CREATE", "x", "ON", "JSON", "SCHEMA", "a", "AS", "a", "TEXT"},
           "-ERR bad schema: field path 'a' is not of the form $.name or $.name.name\r\n"},
          {{"FT.CREATE", "x", "ON", "JSON", "SCHEMA", "$.a", "AS", "a", "TEXT", "$.b", "AS", "a", "TEXT"},
           "-ERR bad schema: duplicate field 'a'\r\n"},
          {{"FT.CREATE", "x", "ON", "JSON", "SCHEMA", "$.a", "AS"}, "-ERR bad schema: AS needs a field name\r\n"},
          {{"FT.SEARCH", "x", "a"}, "-Unknown Index name\r\n"},  // nothing was made by the failures

          {{"JSON.SET", "doc:2", "$", kDoc2}, "+OK\r\n"},
          {{"JSON.SET", "doc:3", "$", R"({"title": broken)"}, "-ERR bad JSON: parse error at line 1, column ..."},
          {{"JSON.GET", "doc:3"}, "$-1\r\n"},  // bad JSON stores nothing
          {{"JSON.SET", "doc:3", "$.title", "{}"}, "-ERR only the root path ($ or .) can be set\r\n"},
          {{"JSON.SET", "doc:3", "$", "{}", "BAD"}, "-ERR syntax error: JSON.SET key $ json [NX|XX]\r\n"},
          {{"JSON.SET", "doc:1", "$", "{}", "NX"}, "$-1\r\n"},
          {{"JSON.SET", "doc:9", "$", "{}", "XX"}, "$-1\r\n"},
          {{"JSON.SET", "doc:3", "$", std::string(300, '[') + std::string(300, ']')},
           "-ERR bad JSON: nesting deeper than 256 levels\r\n"},
          {{"JSON.GET", "doc:1", "$"}, bulk("[" + std::string(kDoc1Dump) + "]")},

          // doc:1 holds "delta" twice, so it ranks first.
          {{"FT.SEARCH", "redisearch", "delta"}, ftReply(2, {{"doc:1", kDoc1Dump}, {"doc:2", kDoc2Dump}})},
          {{"ft.search", "redisearch", "River DELTA", "LANGUAGE", "chinese"},
           ftReply(2, {{"doc:1", kDoc1Dump}, {"doc:2", kDoc2Dump}})},
          {{"FT.SEARCH", "redisearch", "@title:river delta"}, ftReply(1, {{"doc:1", kDoc1Dump}})},
          {{"FT.SEARCH", "redisearch", "airline river"}, ftReply(1, {{"doc:2", kDoc2Dump}})},
          {{"FT.SEARCH", "redisearch", "1"}, ftReply(1, {{"doc:1", kDoc1Dump}})},  // the id field is text
          {{"FT.SEARCH", "redisearch", "wiki"}, "*1\r\n:0\r\n"},                    // url is NOINDEX
          {{"FT.SEARCH", "redisearch", "nile", "NOCONTENT"}, "*2\r\n:1\r\n$5\r\ndoc:1\r\n"},
          {{"FT.SEARCH", "redisearch", "delta", "LIMIT", "1", "1", "NOCONTENT"}, "*2\r\n:2\r\n$5\r\ndoc:2\r\n"},
          {{"FT.SEARCH", "redisearch", "@url:wiki"},
           "-ERR bad query: field 'url' is not a searchable text field" + kFtForm},
          {{"FT.SEARCH", "redisearch", "@nope:x"}, "-ERR bad query: unknown field 'nope'" + kFtForm},
          {{"FT.SEARCH", "redisearch", "-delta", "NOCONTENT"}, "*1\r\n:0\r\n"},
          {{"FT.SEARCH", "redisearch", "-nile", "NOCONTENT"}, "*2\r\n:1\r\n$5\r\ndoc:2\r\n"},
          {{"FT.SEARCH", "redisearch", "nile|airline", "NOCONTENT"}, "*3\r\n:2\r\n$5\r\ndoc:1\r\n$5\r\ndoc:2\r\n"},
          {{"FT.SEARCH", "redisearch", "\"nile delta\"", "NOCONTENT"}, "*2\r\n:1\r\n$5\r\ndoc:1\r\n"},
          {{"FT.SEARCH", "redisearch", "air*"}, ftReply(1, {{"doc:2", kDoc2Dump}})},
          {{"FT.SEARCH", "redisearch", "\"delta river"}, "-ERR bad query: unbalanced quote" + kFtForm},
          {{"FT.SEARCH", "redisearch", "a|"}, "-ERR bad query: '|' needs words on both sides" + kFtForm},
          {{"FT.SEARCH", "redisearch", "a~b"}, "-ERR bad query: unsupported character '~' in 'a~b'" + kFtForm},
          {{"FT.SEARCH", "redisearch", " ,. "}, "-ERR bad query: the query holds no word" + kFtForm},
          {{"FT.SEARCH", "redisearch", "x", "LIMIT"},
           "-ERR unsupported FT.SEARCH argument 'LIMIT' (accepted: LANGUAGE <language>, LIMIT <offset> <num>, "
           "NOCONTENT)\r\n"},
          {{"FT.SEARCH", "redisearch", "x", "LIMIT", "0", "20000"}, "-ERR LIMIT offset + num exceeds 10000\r\n"},

          // Replacing a document replaces what it can be found by.
          {{"JSON.SET", "doc:1", ".", R"({"title":"Lake","abstract":"Quiet water"})"}, "+OK\r\n"},
          {{"FT.SEARCH", "redisearch", "nile"}, "*1\r\n:0\r\n"},
          {{"FT.SEARCH", "redisearch", "quiet", "NOCONTENT"}, "*2\r\n:1\r\n$5\r\ndoc:1\r\n"},
          {{"DEL", "doc:2", "nokey"}, ":1\r\n"},
          {{"FT.SEARCH", "redisearch", "airline"}, "*1\r\n:0\r\n"},

          {{"FT.DROPINDEX", "redisearch", "XX"}, "-ERR syntax error: FT.DROPINDEX index [DD]\r\n"},
          {{"FT.DROPINDEX", "redisearch"}, "+OK\r\n"},
          {{"DBSIZE"}, ":1\r\n"},  // without DD the documents stay
          {with(kFtCreate, {}), "+OK\r\n"},
          {{"FT.SEARCH", "redisearch", "quiet", "NOCONTENT"}, "*2\r\n:1\r\n$5\r\ndoc:1\r\n"},
          {{"FT.DROPINDEX", "redisearch", "dd"}, "+OK\r\n"},
          {{"DBSIZE"}, ":0\r\n"},
          {{"FT.SEARCH", "redisearch", "quiet"}, "-Unknown Index name\r\n"},
      });
}

// LANGUAGE CHINESE goes before SCHEMA; kFtCreate.begin() + 4 starts at "SCHEMA", so the schema
// words are copied unchanged.
TEST(ServerCommands, RediSearchLanguageAsTheBenchmarkSendsIt) {
  Engine e("");
  Session s;
  Args create = {"FT.CREATE", "redisearch", "ON", "JSON", "LANGUAGE", "CHINESE"};
  create.insert(create.end(), kFtCreate.begin() + 4, kFtCreate.end());
  // A query word that is only part of a longer run of Chinese characters in the title still finds
  // the document. An @abstract query for a word found only in the title finds nothing.
  runScript(e, s,
            {
                {create, "+OK\r\n"},
                {{"JSON.SET", "d", "$", R"({"title":"北京大学","abstract":"大学 in Beijing"})"}, "+OK\r\n"},
                {{"FT.SEARCH", "redisearch", "大学", "LANGUAGE", "chinese", "NOCONTENT"}, "*2\r\n:1\r\n$1\r\nd\r\n"},
                {{"FT.SEARCH", "redisearch", "@title:北京", "NOCONTENT"}, "*2\r\n:1\r\n$1\r\nd\r\n"},
                {{"FT.SEARCH", "redisearch", "@abstract:北京", "NOCONTENT"}, "*1\r\n:0\r\n"},
            });
}

// The result of a VKS.SEARCH reply: total and the ids of the hits.
std::pair<int, std::vector<std::string>> vksResult(const std::string& reply) {
  // The reply must be a bulk string. The body starts after the first CRLF, and the trailing CRLF
  // is cut off before the JSON is parsed. Any other reply fails the test and returns a total of -1
  // with no ids.
  const std::size_t body = reply.find("\r\n") + 2;
  EXPECT_EQ(reply[0], '$') << reply;
  if (reply[0] != '$') return {-1, {}};
  const auto j = nlohmann::json::parse(reply.substr(body, reply.size() - body - 2));
  std::vector<std::string> ids;
  for (const auto& h : j.at("hits")) ids.push_back(h.at("id"));
  return {j.at("total").get<int>(), ids};
}

TEST(ServerCommands, VeskCommands) {
  Engine e("");
  Session s;
  // Every VKS.SEARCH bad-query error ends with this statement of the two accepted query forms.
  const std::string vksForm =
      "; VKS.SEARCH accepts plain words, or {\"query\":{\"match\":{\"<field>\":\"<words>\"}}}\r\n";
  const std::string a = R"({"abstract":"The Nile river delta","id":"0-A","title":"Nile","url":"/wiki/A"})";
  const std::string b = R"({"abstract":"Delta airline","id":"1-B","title":"Delta Air","url":"/wiki/B"})";
  // A Vesk index lives in the same keyspace as JSON documents, which is why JSON.SET on its name
  // gets WRONGTYPE. Each bad mapping, document or query is refused with its own message before
  // anything is stored.
  runScript(
      e, s,
      {
          {{"VKS.SEARCH", "vesksearch", "x"}, "-ERR unknown index 'vesksearch'\r\n"},
          {{"VKS.ADDDOC", "vesksearch", "{}", "WITH_ID", "1"}, "-ERR unknown index 'vesksearch'\r\n"},
          {{"VKS.CREATEINDEX", "vesksearch", kVksMapping}, "+OK\r\n"},
          {{"VKS.CREATEINDEX", "vesksearch", kVksMapping}, "-ERR index already exists\r\n"},
          {{"VKS.CREATEINDEX", "v2"}, "-ERR wrong number of arguments for 'vks.createindex' command\r\n"},
          {{"VKS.CREATEINDEX", "v2", "nope"}, "-ERR bad JSON: parse error at line 1, column 2..."},
          {{"VKS.CREATEINDEX", "v2", R"({"mappings":{}})"},
           "-ERR bad mapping: \"mappings\" needs a non-empty \"properties\" object\r\n"},
          {{"VKS.CREATEINDEX", "v2", R"({"mappings":{"properties":{"a":{"type":"float"}}}})"},
           "-ERR bad mapping: property 'a' has the type 'float' (accepted: text, keyword, integer)\r\n"},
          {{"VKS.CREATEINDEX", "v2", R"({"mappings":{"properties":{"a":{"type":"text","index":"no"}}}})"},
           "-ERR bad mapping: \"index\" of property 'a' must be true or false\r\n"},
          {{"VKS.CREATEINDEX", "v2", R"({"settings":1,"mappings":{"properties":{"a":{"type":"text"}}}})"},
           "-ERR bad mapping: \"settings\" must be an object\r\n"},
          {{"VKS.ADDDOC", "vesksearch", a, "WITH_ID"}, "-ERR wrong number of arguments for 'vks.adddoc' command\r\n"},
          {{"VKS.ADDDOC", "vesksearch", a, "ID", "0-A"}, "-ERR syntax error: VKS.ADDDOC index json WITH_ID id\r\n"},
          {{"VKS.ADDDOC", "vesksearch", "[1]", "WITH_ID", "0-A"}, "-ERR bad JSON: a document must be an object\r\n"},
          {{"VKS.ADDDOC", "vesksearch", a, "WITH_ID", "0-A"}, "+OK\r\n"},
          {{"vks.adddoc", "vesksearch", b, "with_id", "1-B"}, "+OK\r\n"},
          {{"VKS.SEARCH", "vesksearch", R"({"query":{"term":{"id":"0-A"}}})"},
           "-ERR bad query: the only clause accepted is \"match\" with one field" + vksForm},
          {{"VKS.SEARCH", "vesksearch", "title:nile"}, "-ERR bad query: unsupported character ':' in 'title:nile'" + vksForm},
          {{"VKS.SEARCH", "vesksearch", R"({"query":{"match":{"url":"/wiki/A"}}})"},
           "-ERR bad query: field 'url' is not searchable" + vksForm},
          {{"VKS.SEARCH", "vesksearch", R"({"query":{"match":{"abstract":7}}})"},
           "-ERR bad query: the match value of 'abstract' must be a string" + vksForm},
          {{"JSON.SET", "vesksearch", "$", "{}"}, "-WRONGTYPE Operation against a key holding the wrong kind of value\r\n"},
      });

  // Queries given as plain words and as match JSON are expected to agree. "nile delta" finds only
  // 0-A, the one document that holds both words. The keyword id matches only the exact text, so
  // "0-a" finds nothing. "wiki" finds nothing because url is not indexed.
  const struct {
    std::string query;
    int total;
    std::vector<std::string> ids;
  } kSearches[] = {
      {"delta", 2, {"1-B", "0-A"}},  // "delta" twice in 1-B
      {"nile delta", 1, {"0-A"}},
      {R"({"query":{"match":{"abstract":"river delta"}}})", 1, {"0-A"}},
      {R"({"query":{"match":{"title":"delta"}}})", 1, {"1-B"}},
      {R"({"query":{"match":{"id":"0-A"}}})", 1, {"0-A"}},
      {R"({"query":{"match":{"id":"0-a"}}})", 0, {}},
      {"wiki", 0, {}},
  };
  // Each case is compared as a (total, ids in rank order) pair, with the query printed on failure.
  for (const auto& c : kSearches) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(vksResult(run(e, s, {"VKS.SEARCH", "vesksearch", c.query})),
              std::make_pair(c.total, c.ids));
  }
  // The full reply shape: the total, then each hit's id with its source, which is the document as
  // stored.
  const std::string reply = run(e, s, {"VKS.SEARCH", "vesksearch", "airline"});
  EXPECT_EQ(reply, bulk(R"({"total":1,"hits":[{"id":"1-B","source":{"abstract":"Delta airline","id":"1-B",)"
                        R"("title":"Delta Air","url":"/wiki/B"}}]})"));

  // The same id again replaces the document.
  EXPECT_EQ(run(e, s, {"VKS.ADDDOC", "vesksearch", R"({"title":"Lake"})", "WITH_ID", "0-A"}), "+OK\r\n");
  // After 0-A is replaced by a document holding only a title, its old words no longer find it and
  // its new word does.
  EXPECT_EQ(vksResult(run(e, s, {"VKS.SEARCH", "vesksearch", "nile"})).first, 0);
  EXPECT_EQ(vksResult(run(e, s, {"VKS.SEARCH", "vesksearch", "lake"})).second, std::vector<std::string>{"0-A"});

  // DEL removes the whole index key, after which searches report an unknown index. The last steps
  // check the type rule the other way round: a key holding a JSON document cannot become, or be
  // searched as, a Vesk index.
  runScript(e, s,
            {
                {{"DEL", "vesksearch"}, ":1\r\n"},
                {{"VKS.SEARCH", "vesksearch", "lake"}, "-ERR unknown index 'vesksearch'\r\n"},
                {{"JSON.SET", "k", "$", "{}"}, "+OK\r\n"},
                {{"VKS.CREATEINDEX", "k", kVksMapping},
                 "-WRONGTYPE Operation against a key holding the wrong kind of value\r\n"},
                {{"VKS.SEARCH", "k", "x"}, "-WRONGTYPE Operation against a key holding the wrong kind of value\r\n"},
            });
}

}  // namespace
}  // namespace searchserver
