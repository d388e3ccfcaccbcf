#include "engines/connset.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "fixture/ports.h"
#include "fixture/redis_server.h"
#include "fixture/scripted_server.h"

namespace searchbench {

namespace {

using fixture::Answer;
using fixture::Request;
using fixture::ScriptedServer;
using Args = std::vector<std::string>;
using namespace std::chrono_literals;

TEST(OpenConnSet, ConcurrencyBelowOneConnectsNowhere) {
  ScriptedServer server;
  for (std::int64_t c : {std::int64_t{0}, std::int64_t{-1}, INT64_MIN}) {
    auto [set, err] = OpenConnSet(server.Addr(), "", c);
    ASSERT_FALSE(err.Ok());
    EXPECT_EQ(err.Text(), "concurrency must be at least 1");
  }
  EXPECT_EQ(server.Accepted(), 0);
}

// Without a password nothing is sent; with one, every connection's first
// request is "auth" and the password.
TEST(OpenConnSet, AuthFirstOnEveryConnectionOnlyWithPassword) {
  for (std::string pass : {"", "s3cret"}) {
    SCOPED_TRACE("pass=" + pass);
    ScriptedServer server;
    auto [set, err] = OpenConnSet(server.Addr(), pass, 3);
    ASSERT_TRUE(err.Ok()) << err.Text();
    ASSERT_EQ(set.Size(), 3u);
    for (std::int64_t i = 0; i < 3; ++i) ASSERT_TRUE(set.At(i)->Do("PING", {}).err.Ok());
    EXPECT_EQ(server.Accepted(), 3);

    std::vector<Args> first(3);
    for (const Request& r : server.Requests())
      if (first[r.conn].empty()) first[r.conn] = r.args;
    const Args want = pass.empty() ? Args{"PING"} : Args{"auth", pass};
    for (const Args& f : first) EXPECT_EQ(f, want);
    EXPECT_EQ(server.Requests().size(), pass.empty() ? 3u : 6u);
  }
}

TEST(OpenConnSet, WorkerNumbersOutsideTheSetHaveNoConnection) {
  ScriptedServer server;
  auto [set, err] = OpenConnSet(server.Addr(), "", 2);
  ASSERT_TRUE(err.Ok());
  EXPECT_NE(set.At(0), nullptr);
  EXPECT_NE(set.At(1), nullptr);
  EXPECT_EQ(set.At(2), nullptr);
  EXPECT_EQ(set.At(-1), nullptr);
  EXPECT_EQ(set.At(INT64_MAX), nullptr);
  EXPECT_EQ(set.Missing(2).Text(), "no connection for worker 2 (connections: 2)");
}

// The third connect is refused: its error comes back, and the first two
// connections stay open.
TEST(OpenConnSet, FailingThirdConnectLeavesTheFirstTwoOpen) {
  ScriptedServer server;
  server.RefuseAfter(2);
  auto [set, err] = OpenConnSet(server.Addr(), "pw", 3);
  ASSERT_FALSE(err.Ok());
  EXPECT_EQ(err.Text(), "connect " + server.Addr() + ": connection refused");
  EXPECT_EQ(server.Accepted(), 2);
  EXPECT_FALSE(server.WaitForClosed(0, 200ms));
  EXPECT_TRUE(server.IsOpen(0));
  EXPECT_TRUE(server.IsOpen(1));
}

// A refused password closes that connection only; the error is the reply
// text without its "-", and never shows the password.
TEST(OpenConnSet, RefusedAuthClosesThatConnection) {
  const struct {
    std::string reply, want;
  } kCases[] = {
      {"-WRONGPASS invalid username-password pair\r\n", "WRONGPASS invalid username-password pair"},
      {"-ERR unknown command 'auth', with args beginning with: 'hunter22' \r\n",
       "ERR unknown command 'auth', with args beginning with: '***' "},
      {"+OK\n",
       "resp: bad response line terminator (possible server error or unsupported "
       "concurrent read by application)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.reply);
    ScriptedServer server(
        [&](const Request& r) { return Answer::Reply(r.conn == 1 ? c.reply : "+OK\r\n"); });
    auto [set, err] = OpenConnSet(server.Addr(), "hunter22", 3);
    ASSERT_FALSE(err.Ok());
    EXPECT_EQ(err.Text(), c.want);
    EXPECT_TRUE(server.WaitForClosed(1));
    EXPECT_TRUE(server.IsOpen(0));
    EXPECT_EQ(server.Accepted(), 2);
  }
}

// The password is masked where it stands as a whole token, and every other
// byte stays as it was.
TEST(MaskPassword, WholeTokensOnly) {
  const std::string kFault =
      "resp: unexpected response line (possible server error or unsupported concurrent read by "
      "application)";
  const struct {
    std::string text, pass, want;
  } kCases[] = {
      // One-character passwords inside words change nothing.
      {kFault, "x", kFault},
      {kFault, "e", kFault},
      {kFault, ":", kFault},
      {"x", "x", "***"},
      {"x y x", "x", "*** y ***"},
      {"ERR 'x'", "x", "ERR '***'"},
      // Also part of a word in the message: only the lone token goes.
      {"WRONGPASS pass is wrong: pass", "pass", "WRONGPASS *** is wrong: ***"},
      {"password passes pass_word", "pass", "password passes ***_word"},
      {"secretly secret2 secret", "secret", "secretly secret2 ***"},
      // The quoted echo of an unknown command, and one that appears twice.
      {"ERR unknown command 'auth', with args beginning with: 'hunter22' ", "hunter22",
       "ERR unknown command 'auth', with args beginning with: '***' "},
      {"hunter22 'hunter22'\"hunter22\"(hunter22),hunter22.", "hunter22",
       "*** '***'\"***\"(***),***."},
      {"hunter22hunter22 hunter22", "hunter22", "hunter22hunter22 ***"},
      // Punctuation inside the password; UTF-8 letters are part of a word.
      {"bad 'p@ss!' p@ss!x", "p@ss!", "bad '***' p@ss!x"},
      {"cl\xc3\xa9 \xc3\xa9 cl\xc3\xa9", "cl\xc3\xa9", "*** \xc3\xa9 ***"},
      {"\xc3\xa9x x", "x", "\xc3\xa9x ***"},
      // An empty password masks nothing.
      {kFault, "", kFault},
      {"", "", ""},
      {"", "x", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE("pass=" + c.pass + " text=" + c.text);
    EXPECT_EQ(MaskPassword(c.text, c.pass), c.want);
  }
}

TEST(OpenConnSet, RealRedisWithRequirePass) {
  fixture::RedisServer redis({.password = "s3cret-pw"});
  ASSERT_TRUE(redis.Running()) << redis.StartError();
  {
    auto [set, err] = OpenConnSet(redis.Addr(), "s3cret-pw", 2);
    ASSERT_TRUE(err.Ok()) << err.Text();
    for (std::int64_t i = 0; i < 2; ++i)
      EXPECT_EQ(resp::ToText(set.At(i)->Do("PING", {})).text, "PONG");
  }
  {
    auto [set, err] = OpenConnSet(redis.Addr(), "wrong-pw", 2);
    ASSERT_FALSE(err.Ok());
    EXPECT_EQ(err.Text().rfind("WRONGPASS", 0), 0u) << err.Text();
    EXPECT_EQ(err.Text().find("wrong-pw"), std::string::npos);
  }
  {
    // No password: no auth is sent, and the server refuses the requests.
    auto [set, err] = OpenConnSet(redis.Addr(), "", 1);
    ASSERT_TRUE(err.Ok());
    resp::Status e = set.At(0)->Do("PING", {}).err;
    ASSERT_FALSE(e.Ok());
    EXPECT_EQ(e.Text().rfind("NOAUTH", 0), 0u) << e.Text();
  }
}

TEST(OpenConnSet, RefusedConnection) {
  const std::string addr = "127.0.0.1:" + std::to_string(fixture::FreePort());
  auto [set, err] = OpenConnSet(addr, "", 2);
  ASSERT_FALSE(err.Ok());
  EXPECT_EQ(err.Text(), "connect " + addr + ": connection refused");
}

// With a user, each connection starts with "AUTH" user password (an ACL
// user), even when the password is empty; without one, as before.
TEST(OpenConnSet, AuthenticatesAsTheUser) {
  const struct {
    Credentials login;
    Args want;  // the first request of each connection; empty: none
  } kCases[] = {
      {{"bench", "pw"}, {"AUTH", "bench", "pw"}},
      {{"bench", ""}, {"AUTH", "bench", ""}},
      {{"", "pw"}, {"auth", "pw"}},
      {{"", ""}, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.login.user + "/" + c.login.pass);
    ScriptedServer server;
    auto [set, err] = OpenConnSet(server.Addr(), c.login, 2);
    ASSERT_TRUE(err.Ok()) << err.Text();
    const auto got = server.Requests();
    ASSERT_EQ(got.size(), c.want.empty() ? 0u : 2u);
    for (const auto& r : got) EXPECT_EQ(r.args, c.want);
  }
}

TEST(CreateReplyStatus, OkOtherTextAndFailures) {
  const struct {
    std::string reply, want;
  } kCases[] = {
      {"+OK\r\n", ""},
      {"$2\r\nOK\r\n", ""},
      {"+Index already exists\r\n", "Create index err: Index already exists\n"},
      {"$4\r\nok !\r\n", "Create index err: ok !\n"},
      {"+\r\n", "Create index err: \n"},
      {"-Index already exists\r\n", "Index already exists"},
      {"$-1\r\n", "resp: nil returned"},
      {":1\r\n", "resp: cannot convert integer reply to text"},
      {"*1\r\n+OK\r\n", "resp: cannot convert array reply to text"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.reply);
    ScriptedServer server([&](const Request&) { return Answer::Reply(c.reply); });
    auto [conn, err] = resp::Connect(server.Addr());
    ASSERT_TRUE(err.Ok());
    Status s = CreateReplyStatus(conn->Do("CREATE", {}));
    EXPECT_EQ(s.Ok() ? "" : s.Text(), c.want);
  }
}

}  // namespace

}  // namespace searchbench
