// End to end over TLS and with ACL users: a real redis-server 7 listening on
// a TLS port only, with the RediSearch 1.2 module, and certificates from a
// throwaway authority (tls_certs.h).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture/redis_server.h"
#include "fixture/result_table.h"
#include "fixture/run_program.h"
#include "fixture/scripted_server.h"
#include "fixture/tls_certs.h"

namespace searchbench {

namespace {

using fixture::RedisServer;
using fixture::RunProgram;
using fixture::TlsCerts;

// A redis-server with a TLS port only; it presents name.crt, and with
// authClients asks every client for a certificate from the test authority.
fixture::RedisOptions TlsRedis(const TlsCerts& certs, const std::string& name = "server",
                               bool authClients = false, std::string password = "") {
  return {.password = std::move(password),
          .redisearch = true,
          .extraArgs = {"--tls-cert-file", certs.Path(name + ".crt"), "--tls-key-file",
                        certs.Path(name + ".key"), "--tls-ca-cert-file", certs.Path("ca.crt"),
                        "--tls-auth-clients", authClients ? "yes" : "no"},
          .tlsPort = true};
}

// redis-cli over TLS, with the client certificate and no check of the
// server's (one server presents an expired certificate); returns its output.
std::string Cli(const TlsCerts& certs, const RedisServer& redis, std::vector<std::string> args,
                const std::string& password = "") {
  std::vector<std::string> argv = {"/usr/bin/redis-cli",
                                   "--tls",
                                   "--insecure",
                                   "--cert",
                                   certs.Path("client.crt"),
                                   "--key",
                                   certs.Path("client.key"),
                                   "-p",
                                   std::to_string(redis.Port())};
  if (!password.empty()) argv.insert(argv.end(), {"--no-auth-warning", "-a", password});
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = RunProgram(argv);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return r.out;
}

void BuildIndex(const TlsCerts& certs, const RedisServer& redis, const std::string& password = "") {
  ASSERT_EQ(
      Cli(certs, redis, {"FT.CREATE", "redisearch", "SCHEMA", "title", "TEXT", "abstract", "TEXT"},
          password),
      "OK\n");
  const char* docs[][3] = {{"d1", "Nile", "The river delta of the Nile"},
                           {"d2", "Alps", "A mountain range in Europe"}};
  for (const auto& d : docs) {
    ASSERT_EQ(Cli(certs, redis,
                  {"FT.ADD", "redisearch", d[0], "1.0", "FIELDS", "title", d[1], "abstract", d[2]},
                  password),
              "OK\n");
  }
}

// A search run of 40 searches over 2 workers, plus more arguments.
std::vector<std::string> Search(const std::string& addr, std::vector<std::string> more) {
  std::vector<std::string> argv = {
      SEARCHBENCH_BIN, "-a", addr, "-e", "redisearch", "-t", "search", "-q",
      "river",         "-n", "40", "-c", "2"};
  argv.insert(argv.end(), more.begin(), more.end());
  return argv;
}

std::string LastLine(const std::string& err) {
  std::string s = fixture::StripLogPrefixes(err);
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s.substr(s.rfind('\n') + 1);
}

void ExpectTable(const fixture::ProgramResult& r) {
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto rows = fixture::ParseTables(r.out);
  ASSERT_EQ(rows.size(), 1u) << r.out;
  EXPECT_EQ(rows[0].Samples(), 40);
}

class TlsRun : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(certs_.Ok()) << certs_.Error(); }
  TlsCerts certs_;
};

// The server checked by its IP address or by a name; with and without a
// client certificate.
TEST_F(TlsRun, SearchesWithAndWithoutClientCertificate) {
  for (const bool authClients : {false, true}) {
    SCOPED_TRACE(authClients ? "client certificate" : "no client certificate");
    RedisServer redis(TlsRedis(certs_, "server", authClients));
    ASSERT_TRUE(redis.Running()) << redis.StartError();
    BuildIndex(certs_, redis);
    std::vector<std::string> tls = {"-tls", "-cacert", certs_.Path("ca.crt")};
    if (authClients)
      tls.insert(tls.end(),
                 {"-cert", certs_.Path("client.crt"), "-key", certs_.Path("client.key")});
    auto byIp = RunProgram(Search(redis.Addr(), tls));
    ExpectTable(byIp);
    EXPECT_EQ(fixture::StripLogPrefixes(byIp.err), "Start to benchmark search for query river \n");
    tls.insert(tls.end(), {"-sni", "localhost"});
    ExpectTable(RunProgram(Search(redis.Addr(), tls)));
  }
}

TEST_F(TlsRun, InsecureSkipsTheCheckAndSaysSo) {
  RedisServer redis(TlsRedis(certs_, "expired"));
  ASSERT_TRUE(redis.Running()) << redis.StartError();
  BuildIndex(certs_, redis);
  // Neither the authority (not given) nor the dates are checked.
  auto r = RunProgram(Search(redis.Addr(), {"-tls", "-insecure"}));
  ExpectTable(r);
  EXPECT_EQ(fixture::StripLogPrefixes(r.err),
            "TLS: the server's certificate is not checked (-insecure)\n"
            "Start to benchmark search for query river \n");
}

// Each failure is one line and status 2, before any table; nothing retried.
TEST_F(TlsRun, FailuresAreFatalWithOneClearLine) {
  RedisServer good(TlsRedis(certs_));
  RedisServer expired(TlsRedis(certs_, "expired"));
  RedisServer wantsCert(TlsRedis(certs_, "server", true));
  for (const RedisServer* s : {&good, &expired, &wantsCert})
    ASSERT_TRUE(s->Running()) << s->StartError();
  const std::string ca = certs_.Path("ca.crt");
  const std::string cert = certs_.Path("client.crt"), key = certs_.Path("client.key");
  const struct {
    const char* name;
    const RedisServer& server;
    std::vector<std::string> args;
    std::string line;  // ADDR stands for the server's address, OP for read or write
  } kCases[] = {
      {"authority not trusted",
       good,
       {"-tls"},
       "connect ADDR: TLS: the server's certificate is not trusted (self-signed certificate in "
       "certificate chain)"},
      {"name mismatch",
       good,
       {"-tls", "-cacert", ca, "-sni", "db.example.com"},
       "connect ADDR: TLS: the server's certificate is not for the name \"db.example.com\" "
       "(hostname mismatch)"},
      {"expired",
       expired,
       {"-tls", "-cacert", ca},
       "connect ADDR: TLS: the server's certificate has expired"},
      {"no client certificate",
       wantsCert,
       {"-tls", "-cacert", ca},
       // TLS 1.3 checks it after the handshake: the first request meets the alert.
       "OP ADDR: TLS: the server wants a client certificate (tlsv13 alert certificate "
       "required)"},
      {"plain client on a TLS port",
       good,
       {},
       "read ADDR: connection reset by peer (this port speaks TLS: a TLS connection is needed)"},
      {"missing CA file",
       good,
       {"-tls", "-cacert", "/nonexistent/ca.crt"},
       "TLS CA file /nonexistent/ca.crt: cannot read it: no such file or directory"},
      {"missing certificate",
       good,
       {"-tls", "-cert", "/nonexistent/c.crt", "-key", key},
       "TLS client certificate /nonexistent/c.crt: cannot read it: no such file or directory"},
      {"unreadable key",
       good,
       {"-tls", "-cert", cert, "-key", "/tmp"},
       "TLS client key /tmp: cannot read it: is a directory"},
      {"not a certificate",
       good,
       {"-tls", "-cert", key, "-key", key},
       "TLS client certificate " + key + ": no PEM certificate in it (no start line)"},
      // Refused, never prompted for on the terminal.
      {"encrypted key",
       good,
       {"-tls", "-cert", cert, "-key", certs_.Path("encrypted.key")},
       "TLS client key " + certs_.Path("encrypted.key") +
           " is encrypted: a key with a passphrase is not supported"},
      {"key of another certificate",
       good,
       {"-tls", "-cert", cert, "-key", certs_.Path("other.key")},
       "TLS client key " + certs_.Path("other.key") + " does not match the certificate " + cert},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = RunProgram(Search(c.server.Addr(), c.args));
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_EQ(r.out, "");
    std::string want = c.line;
    if (auto at = want.find("ADDR"); at != std::string::npos) want.replace(at, 4, c.server.Addr());
    const std::string got = LastLine(r.err);
    if (want.starts_with("OP ")) {
      // Whichever the request met first.
      const std::string rest = want.substr(2);
      EXPECT_TRUE(got == "read" + rest || got == "write" + rest) << got;
    } else {
      EXPECT_EQ(got, want) << r.err;
    }
  }
}

// A plain Redis port waits for more input and never answers a TLS hello.
TEST_F(TlsRun, TlsToAPlainServerIsNotSpeakingTls) {
  RedisServer plain({.redisearch = true});
  ASSERT_TRUE(plain.Running()) << plain.StartError();
  auto r = RunProgram(Search(plain.Addr(), {"-tls"}));
  EXPECT_EQ(r.exitCode, 2) << r.err;
  EXPECT_EQ(fixture::StripLogPrefixes(r.err),
            "connect " + plain.Addr() +
                ": TLS: the server is not speaking TLS (no answer to the TLS hello in 10s)\n");
}

// A server that answers with anything but TLS is told apart at once.
TEST(TlsAgainstOtherServers, AnswerThatIsNotTls) {
  fixture::ScriptedServer closes;  // closes a connection that does not speak RESP
  auto r = RunProgram(Search(closes.Addr(), {"-tls"}));
  EXPECT_EQ(r.exitCode, 2) << r.err;
  EXPECT_EQ(LastLine(r.err),
            "connect " + closes.Addr() +
                ": TLS: the server closed the connection during the TLS handshake");
}

TEST_F(TlsRun, AclUsersAndPasswords) {
  RedisServer redis(TlsRedis(certs_, "server", false, "admin-pw"));
  ASSERT_TRUE(redis.Running()) << redis.StartError();
  BuildIndex(certs_, redis, "admin-pw");
  ASSERT_EQ(
      Cli(certs_, redis, {"ACL", "SETUSER", "bench", "on", ">bench-pw", "~*", "+@all"}, "admin-pw"),
      "OK\n");
  const std::vector<std::string> tls = {"-tls", "-cacert", certs_.Path("ca.crt")};
  const auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> args = tls;
    args.insert(args.end(), more.begin(), more.end());
    return Search(redis.Addr(), args);
  };
  ExpectTable(RunProgram(with({"-user", "bench", "-p", "bench-pw"})));
  ExpectTable(RunProgram(with({"-p", "admin-pw"})));  // the default user, as before

  const std::string refused = "WRONGPASS invalid username-password pair or user is disabled.";
  const struct {
    const char* name;
    std::vector<std::string> args;
  } kRefused[] = {
      {"wrong password", {"-user", "bench", "-p", "admin-pw"}},
      {"unknown user", {"-user", "nobody", "-p", "bench-pw"}},
      {"default user, wrong password", {"-p", "bench-pw"}},
  };
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.name);
    auto r = RunProgram(with(c.args));
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_EQ(fixture::StripLogPrefixes(r.err), refused + "\n");
  }

  // The password from the environment, when -p is not given.
  const auto env = [&](const std::string& password, std::vector<std::string> more) {
    std::vector<std::string> argv = {"/usr/bin/env", "SEARCHBENCH_PASSWORD=" + password};
    const auto run = with(more);
    argv.insert(argv.end(), run.begin(), run.end());
    return RunProgram(argv);
  };
  auto ok = env("bench-pw", {"-user", "bench"});
  ExpectTable(ok);
  EXPECT_EQ(ok.err.find("bench-pw"), std::string::npos);
  auto wrong = env("not-bench-pw", {"-user", "bench"});
  EXPECT_EQ(wrong.exitCode, 2);
  EXPECT_EQ(fixture::StripLogPrefixes(wrong.err), refused + "\n");
  // -p wins, even an empty one: then no authentication is sent at all.
  ExpectTable(env("wrong", {"-user", "bench", "-p", "bench-pw"}));
  auto empty = env("admin-pw", {"-p="});
  EXPECT_EQ(empty.exitCode, 2);
  EXPECT_EQ(LastLine(empty.err), "NOAUTH Authentication required.");
}

// The password from the environment is masked as -p is, wherever the
// server's text repeats it.
TEST(PasswordFromEnvironment, IsMaskedInMessages) {
  fixture::ScriptedServer server([](const fixture::Request& r) {
    return fixture::Answer::Reply("-ERR unknown command '" + r.args[0] +
                                  "', with args beginning with: '" + r.args.back() + "' \r\n");
  });
  auto r = RunProgram({"/usr/bin/env", "SEARCHBENCH_PASSWORD=hunter22", SEARCHBENCH_BIN, "-a",
                       server.Addr(), "-e", "redisearch", "-t", "search", "-q", "x"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(fixture::StripLogPrefixes(r.err),
            "ERR unknown command 'auth', with args beginning with: '***' \n");
  ASSERT_FALSE(server.Requests().empty());
  EXPECT_EQ(server.Requests()[0].args, (std::vector<std::string>{"auth", "hunter22"}));
}

// Options that do not fit together are refused before anything connects.
TEST(TlsOptions, RefusedAtStart) {
  const struct {
    std::vector<std::string> args;
    std::string line;
  } kCases[] = {
      {{"-cacert", "ca.crt"}, "-cacert is a TLS option: it needs -tls"},
      {{"-cert", "c.crt", "-key", "c.key"}, "-cert is a TLS option: it needs -tls"},
      {{"-key", "c.key"}, "-key is a TLS option: it needs -tls"},
      {{"-sni", "db.example.com"}, "-sni is a TLS option: it needs -tls"},
      {{"-insecure"}, "-insecure is a TLS option: it needs -tls"},
      {{"-tls=false", "-insecure"}, "-insecure is a TLS option: it needs -tls"},
      {{"-tls", "-cert", "c.crt"}, "-cert needs -key, the client certificate's key"},
      {{"-tls", "-key", "c.key"}, "-key needs -cert, the certificate of that key"},
  };
  fixture::ScriptedServer server;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    auto r = RunProgram(Search(server.Addr(), c.args));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(fixture::StripLogPrefixes(r.err), c.line + "\n");
  }
  EXPECT_EQ(server.Accepted(), 0);
}

}  // namespace

}  // namespace searchbench
