#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fixture/ports.h"
#include "fixture/redis_server.h"
#include "resp/resp.h"
#include "fixture/scripted_server.h"
#include "resp/tls.h"
#include "fixture/tls_certs.h"

namespace resp {
namespace {

using fixture::Answer;
using fixture::Request;
using fixture::ScriptedServer;

std::unique_ptr<Conn> MustConnect(const std::string& addr) {
  ConnectResult r = Connect(addr);
  EXPECT_TRUE(r.err.Ok()) << r.err.Text();
  return std::move(r.conn);
}

TEST(Conn, RequestArrivesByteExactAndReplyComesBack) {
  ScriptedServer server([](const Request& r) {
    return Answer::Reply(r.args[0] == "GET" ? "$5\r\nvalue\r\n" : "+OK\r\n");
  });
  auto conn = MustConnect(server.Addr());
  ASSERT_TRUE(conn);
  // Binary bytes, CR LF inside an argument, an empty argument, and one far
  // larger than the write buffer.
  const std::string binary("a\r\nb\0c", 6);
  const std::string big(100000, 'z');
  Response r = conn->Do("SET", {"k", binary, "", big});
  ASSERT_TRUE(r.err.Ok()) << r.err.Text();
  TextResult t = ToText(r);
  ASSERT_TRUE(t.err.Ok());
  EXPECT_EQ(t.text, "OK");
  t = ToText(conn->Do("GET", {"k"}));
  EXPECT_EQ(t.text, "value");
  t = ToText(conn->Do("PING", std::span<const std::string_view>()));
  EXPECT_EQ(t.text, "OK");

  std::vector<Request> got = server.Requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].args, (std::vector<std::string>{"SET", "k", binary, "", big}));
  EXPECT_EQ(got[1].args, (std::vector<std::string>{"GET", "k"}));
  EXPECT_EQ(got[2].args, (std::vector<std::string>{"PING"}));
}

TEST(Conn, ErrorReplyLeavesConnectionUsable) {
  ScriptedServer server([](const Request& r) {
    return Answer::Reply(r.args[0] == "BAD" ? "-ERR no such thing\r\n" : "+OK\r\n");
  });
  auto conn = MustConnect(server.Addr());
  ASSERT_TRUE(conn);
  Response r = conn->Do("BAD", {});
  ASSERT_FALSE(r.err.Ok());
  EXPECT_EQ(r.err.Text(), "ERR no such thing");
  EXPECT_EQ(ToText(r).err.Text(), "ERR no such thing");
  EXPECT_FALSE(conn->Broken());
  EXPECT_TRUE(conn->Do("GOOD", {}).err.Ok());
}

// A malformed reply or a vanished server breaks the connection: it is
// closed, and every later request fails with the same error without
// reaching the server.
TEST(Conn, FailureBreaksConnectionForGood) {
  const struct {
    const char* name;
    Answer answer;
    std::string want;
  } kCases[] = {
      {"malformed", Answer::Reply("+OK\n"),
       "resp: bad response line terminator (possible server error or unsupported concurrent "
       "read by application)"},
      {"closed", Answer::Close(), "read 127.0.0.1:PORT: connection closed by server"},
      {"closed mid-reply", Answer::Close("$10\r\nabc"),
       "read 127.0.0.1:PORT: connection closed by server"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server([&](const Request&) { return c.answer; });
    std::string want = c.want;
    if (auto at = want.find("PORT"); at != std::string::npos)
      want.replace(at, 4, std::to_string(server.Port()));
    auto conn = MustConnect(server.Addr());
    ASSERT_TRUE(conn);
    Response r = conn->Do("PING", {});
    ASSERT_FALSE(r.err.Ok());
    EXPECT_EQ(r.err.Text(), want);
    EXPECT_TRUE(conn->Broken());
    EXPECT_TRUE(server.WaitForClosed(0));
    Response again = conn->Do("PING", {});
    ASSERT_FALSE(again.err.Ok());
    EXPECT_EQ(again.err.Text(), want);
    EXPECT_EQ(server.Requests().size(), 1u);
  }
}

TEST(Conn, ConnectFailures) {
  const int port = fixture::FreePort();
  const struct {
    std::string addr;
    std::string want;
  } kCases[] = {
      {"127.0.0.1:" + std::to_string(port),
       "connect 127.0.0.1:" + std::to_string(port) + ": connection refused"},
      {"127.0.0.1", "connect 127.0.0.1: missing port in address"},
      {"127.0.0.1:", "connect 127.0.0.1:: missing port in address"},
      // Ports the resolver would wrap (105285 is 39749 modulo 65536) or take
      // as a service name.
      {"127.0.0.1:105285", "connect 127.0.0.1:105285: invalid port"},
      {"127.0.0.1:abc", "connect 127.0.0.1:abc: invalid port"},
      {"127.0.0.1:0", "connect 127.0.0.1:0: invalid port"},
  };
  for (const auto& c : kCases) {
    ConnectResult r = Connect(c.addr);
    EXPECT_FALSE(r.conn);
    ASSERT_FALSE(r.err.Ok());
    EXPECT_EQ(r.err.Text(), c.want);
  }
  ConnectResult r = Connect("no-such-host.invalid:6379");
  EXPECT_FALSE(r.err.Ok());
}

TEST(Conn, InvalidPort) {
  for (const char* bad : {"h:0", "h:00", "h:65536", "h:105285", "h:99999999999999999999", "h:abc",
                          "h:63 79", "h:+6379", "h:-1", "h:6379x", "[::1]:0x10", ":http"}) {
    EXPECT_TRUE(InvalidPort(bad)) << bad;
  }
  for (const char* good : {"h:1", "h:6379", "h:065535", "[::1]:6379", ":6379", "h", "h:", ""}) {
    EXPECT_FALSE(InvalidPort(good)) << good;
  }
}

TEST(Conn, NamesAndEmptyHostResolve) {
  ScriptedServer server;
  for (std::string host : {"localhost", "", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    ConnectResult r = Connect(host + ":" + std::to_string(server.Port()));
    ASSERT_TRUE(r.err.Ok()) << r.err.Text();
    EXPECT_TRUE(r.conn->Do("PING", {}).err.Ok());
  }
}

// The client sends nothing of its own: the first bytes the server sees are
// the first request.
TEST(Conn, SendsNothingOfItsOwn) {
  ScriptedServer server;
  auto conn = MustConnect(server.Addr());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Do("FIRST", {}).err.Ok());
  std::vector<Request> got = server.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].args[0], "FIRST");
}

TEST(Conn, RealRedisPassesErrorRepliesThrough) {
  fixture::RedisServer redis;
  ASSERT_TRUE(redis.Running()) << redis.StartError();
  auto conn = MustConnect(redis.Addr());
  ASSERT_TRUE(conn);
  EXPECT_EQ(ToText(conn->Do("SET", {"k", "v"})).text, "OK");
  TextResult t = ToText(conn->Do("GET", {"k"}));
  EXPECT_EQ(t.text, "v");
  EXPECT_EQ(ToText(conn->Do("GET", {"missing"})).err.Text(), "resp: nil returned");
  EXPECT_EQ(ToText(conn->Do("INCR", {"n"})).err.Text(),
            "resp: cannot convert integer reply to text");
  Response r = conn->Do("NOSUCHCOMMAND", {"a"});
  ASSERT_FALSE(r.err.Ok());
  EXPECT_EQ(r.err.Text().rfind("ERR unknown command", 0), 0u) << r.err.Text();
  ListResult l = ToList(conn->Do("MGET", {"k", "missing"}));
  ASSERT_TRUE(l.err.Ok());
  ASSERT_EQ(l.elements.size(), 2u);
  EXPECT_EQ(l.elements[0].str, "v");
  EXPECT_EQ(l.elements[1].kind, Kind::kNil);
}

// A server that goes away, or that drops the connection while a large
// request is still being written, gives an error; the process is never
// killed by SIGPIPE.
TEST(Conn, RealRedisClosingMidRequestIsAnError) {
  fixture::RedisServer redis;
  ASSERT_TRUE(redis.Running()) << redis.StartError();
  auto conn = MustConnect(redis.Addr());
  auto killer = MustConnect(redis.Addr());
  ASSERT_TRUE(conn && killer);
  ASSERT_TRUE(conn->Do("CLIENT", {"SETNAME", "victim"}).err.Ok());
  // The server refuses a bulk longer than proto-max-bulk-len (512 MB) from
  // its header on and closes the connection while the body is being sent.
  ASSERT_TRUE(killer->Do("CONFIG", {"SET", "proto-max-bulk-len", "1mb"}).err.Ok());
  const std::string body(32 << 20, 'x');
  Response r = conn->Do("SET", {"big", body});
  EXPECT_FALSE(r.err.Ok());
  EXPECT_FALSE(conn->Do("PING", {}).err.Ok());
  EXPECT_TRUE(conn->Broken());

  // The server vanishes between two requests.
  auto other = MustConnect(redis.Addr());
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->Do("PING", {}).err.Ok());
  redis.Kill();
  EXPECT_FALSE(other->Do("SET", {"k", body}).err.Ok());
  EXPECT_FALSE(other->Do("PING", {}).err.Ok());
  EXPECT_TRUE(other->Broken());
}

// A redis-server that speaks TLS only, with certs' server key, and asks
// clients for no certificate.
fixture::RedisOptions TlsOnly(const fixture::TlsCerts& certs) {
  return {.extraArgs = {"--tls-cert-file", certs.Path("server.crt"), "--tls-key-file",
                        certs.Path("server.key"), "--tls-ca-cert-file", certs.Path("ca.crt"),
                        "--tls-auth-clients", "no"},
          .tlsPort = true};
}

// Over TLS the same requests and replies pass unchanged, however they are
// cut into records, and a server that drops the connection is an error,
// never a SIGPIPE.
TEST(Conn, TlsCarriesWhatPlainDoes) {
  fixture::TlsCerts certs;
  ASSERT_TRUE(certs.Ok()) << certs.Error();
  fixture::RedisServer redis(TlsOnly(certs));
  ASSERT_TRUE(redis.Running()) << redis.StartError();
  auto [tls, err] = NewTlsContext({.caFile = certs.Path("ca.crt")});
  ASSERT_TRUE(err.Ok()) << err.Text();
  const auto connect = [&] {
    ConnectResult r = Connect({redis.Addr(), tls});
    EXPECT_TRUE(r.err.Ok()) << r.err.Text();
    return std::move(r.conn);
  };
  auto conn = connect();
  auto killer = connect();
  ASSERT_TRUE(conn && killer);

  std::string big(300000, 'x');
  for (std::size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>(i % 251);
  EXPECT_EQ(ToText(conn->Do("SET", {"big", big})).text, "OK");
  EXPECT_EQ(ToText(conn->Do("GET", {"big"})).text, big);
  ListResult l = ToList(conn->Do("MGET", {"big", "missing"}));
  ASSERT_TRUE(l.err.Ok()) << l.err.Text();
  ASSERT_EQ(l.elements.size(), 2u);
  EXPECT_EQ(l.elements[0].str, big);
  EXPECT_EQ(l.elements[1].kind, Kind::kNil);
  Response bad = conn->Do("NOSUCHCOMMAND", {});
  ASSERT_FALSE(bad.err.Ok());
  EXPECT_EQ(bad.err.Text().rfind("ERR unknown command", 0), 0u) << bad.err.Text();
  EXPECT_FALSE(conn->Broken());

  ASSERT_TRUE(killer->Do("CONFIG", {"SET", "proto-max-bulk-len", "1mb"}).err.Ok());
  Response r = conn->Do("SET", {"big", std::string(32 << 20, 'x')});
  EXPECT_FALSE(r.err.Ok());
  EXPECT_TRUE(conn->Broken());
  ASSERT_TRUE(killer->Do("PING", {}).err.Ok());
  redis.Kill();
  Response gone = killer->Do("PING", {});
  ASSERT_FALSE(gone.err.Ok());
  EXPECT_EQ(gone.err.Text(), "read " + redis.Addr() + ": connection closed by server");
  EXPECT_TRUE(killer->Broken());
}

// ShutDown from another thread ends a request that waits for a reply that
// never comes (an interrupted run gives its calls up so), plain and TLS;
// later requests fail at once, and a closed connection ignores it.
TEST(Conn, ShutDownFromAnotherThreadEndsAWait) {
  const auto check = [](Conn& conn) {
    std::thread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      conn.ShutDown();
    });
    const auto start = std::chrono::steady_clock::now();
    Response r = conn.Do("BLPOP", {"nothing", "0"});
    stopper.join();
    EXPECT_FALSE(r.err.Ok());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(conn.Broken());
    EXPECT_FALSE(conn.Do("PING", {}).err.Ok());
    conn.ShutDown();  // closed: nothing to do
  };
  ScriptedServer server([](const Request&) { return Answer::Never(); });
  auto plain = MustConnect(server.Addr());
  ASSERT_TRUE(plain);
  check(*plain);

  fixture::TlsCerts certs;
  ASSERT_TRUE(certs.Ok()) << certs.Error();
  fixture::RedisServer redis(TlsOnly(certs));
  ASSERT_TRUE(redis.Running()) << redis.StartError();
  auto [tls, err] = NewTlsContext({.caFile = certs.Path("ca.crt")});
  ASSERT_TRUE(err.Ok()) << err.Text();
  ConnectResult c = Connect({redis.Addr(), tls});
  ASSERT_TRUE(c.err.Ok()) << c.err.Text();
  check(*c.conn);
}

}  // namespace
}  // namespace resp
