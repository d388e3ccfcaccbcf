// End to end: mistakes a new user makes on the command line and around the
// program (a mistyped run kind, an unquoted query, a bad port, a missing
// query, standard output that cannot be written or is closed), the password
// mask on the client's own fault text, and a count of any size, which is
// run. Each fault is refused before it can do harm, or reported instead of
// passing as a success.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fixture/ports.h"
#include "fixture/result_table.h"
#include "fixture/run_program.h"
#include "fixture/scripted_server.h"

namespace searchbench {

namespace {

using namespace std::chrono_literals;
using fixture::Answer;
using fixture::Request;
using fixture::ScriptedServer;

const std::string kBin = SEARCHBENCH_BIN;

// Normal answers of the RediSearch engine: empty search results, OK to the rest.
Answer EngineLike(const Request& r) {
  if (r.args[0] == "FT.SEARCH") return Answer::Reply("*1\r\n:0\r\n");
  return Answer::Reply("+OK\r\n");
}

fixture::ProgramResult RunCli(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {kBin};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto r = fixture::RunProgram(argv, 60s);
  EXPECT_FALSE(r.timedOut);
  return r;
}

// The program run by a shell that first applies `redirect` to it (">/dev/full",
// ">&-").
fixture::ProgramResult RunRedirected(const std::string& redirect,
                                     const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$@\" " + redirect, "sh", kBin};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto r = fixture::RunProgram(argv, 60s);
  EXPECT_FALSE(r.timedOut);
  return r;
}

// The usage text, as the program prints it for its own name.
std::string Usage() { return RunCli({"-help"}).err; }

// A one-document file for the big JSON loader.
const std::string& SmallJson() {
  static const struct File {
    File() { std::ofstream(path) << R"({"title":"river","abstract":"the river delta"})"; }
    ~File() { std::filesystem::remove(path); }
    const std::string path = std::filesystem::temp_directory_path() /
                             ("searchbench-start-" + std::to_string(::getpid()) + ".json");
  } file;
  return file.path;
}

TEST(StartFaults, UnknownRunKindIsRefusedBeforeConnecting) {
  ScriptedServer server(EngineLike);
  for (const std::string kind : {"serach", "Write", "read-write", " search"}) {
    SCOPED_TRACE(kind);
    const auto r = RunCli({"-a", server.Addr(), "-e", "redisearch", "-t", kind, "-q", "x"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(fixture::StripLogPrefixes(r.err), "Unknown benchmark type\n");
  }
  EXPECT_EQ(server.Accepted(), 0);
  // An empty run kind still connects and runs nothing.
  const auto r = RunCli({"-a", server.Addr(), "-e", "redisearch", "-t=", "-c", "2"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  server.WaitForAccepted(2);
  EXPECT_EQ(server.Accepted(), 2);
}

// Parsing stops at the first word; a dash after it is an option the user
// meant, and is refused as a parse error. Without a dash in the tail, or
// after "--" or "-", the tail is ignored as before.
TEST(StartFaults, OptionsAfterAWordAreRefused) {
  ScriptedServer server(EngineLike);
  const std::string a = server.Addr();
  const std::string usage = Usage();
  const struct {
    std::vector<std::string> args;
    std::string message;
  } kRefused[] = {
      {{"-a", a, "-e", "redisearch", "-t", "search", "-q", "river", "delta", "-n", "10"},
       "flag provided after non-flag argument \"delta\": -n (quote a query of several words)"},
      {{"-a", a, "-e", "redisearch", "-q", "river", "delta", "mouth", "--c=2"},
       "flag provided after non-flag argument \"delta\": --c=2 (quote a query of several words)"},
      {{"-a", a, "", "x", "-"},
       "flag provided after non-flag argument \"\": - (quote a query of several words)"},
      // The check comes before the help request and the address check.
      {{"-h", "x", "w", "-x"},
       "flag provided after non-flag argument \"w\": -x (quote a query of several words)"},
  };
  for (const auto& c : kRefused) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const auto r = RunCli(c.args);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.message + "\n" + usage);
  }
  EXPECT_EQ(server.Accepted(), 0);

  const std::vector<std::string> kIgnored[] = {
      {"-a", a, "-e", "redisearch", "-c", "1", "river", "delta"},
      {"-a", a, "-e", "redisearch", "-c", "1", "--", "river", "-n", "10"},
      {"-a", a, "-e", "redisearch", "-c", "1", "-", "-n", "10"},
  };
  for (const auto& args : kIgnored) {
    SCOPED_TRACE(testing::PrintToString(args));
    const auto r = RunCli(args);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
}

TEST(StartFaults, PortOutsideTheRangeIsRefusedBeforeConnecting) {
  for (const std::string addr :
       {"127.0.0.1:105285", "127.0.0.1:abc", "127.0.0.1:0", "127.0.0.1:-1", "[::1]:65536"}) {
    SCOPED_TRACE(addr);
    const auto r = RunCli({"-a", addr, "-e", "redisearch", "-t", "search", "-q", "x"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(fixture::StripLogPrefixes(r.err), "invalid port in " + addr + "\n");
  }
}

// A read-write run without a query is refused before the dump is loaded and
// before the index, and the user's documents with it, is dropped.
TEST(StartFaults, ReadWriteWithoutQueryTouchesNothing) {
  ScriptedServer server(EngineLike);
  const auto r = RunCli({"-a", server.Addr(), "-e", "redisearch", "-t", "readwrite", "-j",
                         SmallJson(), "-c", "2", "-d", "1"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(fixture::StripLogPrefixes(r.err), "search query not set\n" + Usage());
  server.WaitForAccepted(4);
  EXPECT_EQ(server.Accepted(), 4);         // both back ends connect first
  EXPECT_TRUE(server.Requests().empty());  // but nothing is dropped or written
}

// With -p x, the client's fault text about the reply to "auth" has x inside
// words only: it comes out unchanged.
TEST(StartFaults, PasswordMaskLeavesTheFaultTextWhole) {
  ScriptedServer server([](const Request& r) {
    return r.args[0] == "auth" ? Answer::Reply("?x\r\n") : EngineLike(r);
  });
  const auto r =
      RunCli({"-a", server.Addr(), "-e", "redisearch", "-p", "x", "-t", "search", "-q", "x"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(fixture::StripLogPrefixes(r.err),
            "resp: unexpected response line (possible server error or unsupported concurrent "
            "read by application)\n");
}

// A table that cannot be written is a fatal error, not a silent success.
TEST(StartFaults, UnwritableStandardOutputIsFatal) {
  ScriptedServer server(EngineLike);
  const auto r = RunRedirected(">/dev/full", {"-a", server.Addr(), "-e", "redisearch", "-t",
                                              "search", "-q", "x", "-n", "10", "-c", "2"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(fixture::StripLogPrefixes(r.err),
            "Start to benchmark search for query x \n"
            "cannot write the result table: no space left on device\n");
}

// With standard output closed at start, the first connection must not take
// descriptor 1: the server sees the requests and nothing of the table.
TEST(StartFaults, ClosedStandardOutputKeepsTheTableOffTheConnection) {
  const fixture::Listener listener;
  ASSERT_GE(listener.Fd(), 0) << listener.Error();
  const std::string addr = listener.Addr();

  // One connection, one search (-n 1 -c 1): answer it, then keep every byte
  // that arrives until the program closes the connection.
  std::string received;
  std::thread peer([&] {
    const int c = accept(listener.Fd(), nullptr, nullptr);
    if (c < 0) return;
    timeval tv{30, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    bool answered = false;
    char buf[4096];
    for (ssize_t n; (n = recv(c, buf, sizeof buf, 0)) > 0;) {
      received.append(buf, static_cast<std::size_t>(n));
      if (!answered && received.find("FT.SEARCH") != std::string::npos &&
          received.ends_with("\r\nx\r\n")) {
        answered = send(c, "*1\r\n:0\r\n", 8, MSG_NOSIGNAL) == 8;
      }
    }
    close(c);
  });
  const auto r = RunRedirected(
      ">&-", {"-a", addr, "-e", "redisearch", "-t", "search", "-q", "x", "-n", "1", "-c", "1"});
  peer.join();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(received, "*3\r\n$9\r\nFT.SEARCH\r\n$10\r\nredisearch\r\n$1\r\nx\r\n");
}

// A count of any size is run as given, not refused: counting calls costs no
// memory per call. The run goes until it is interrupted, and its table
// counts the calls made.
TEST(StartFaults, CountOfAnySizeRuns) {
  for (const std::string n : {"9223372036854775808", "18446744073709551615"}) {
    SCOPED_TRACE(n);
    ScriptedServer server(EngineLike);
    fixture::BackgroundProgram p(
        {kBin, "-a", server.Addr(), "-e", "redisearch", "-t", "search", "-q", "x", "-n", n, "-c", "1"});
    ASSERT_TRUE(server.WaitForRequests(100, 30s)) << p.Result().err;
    p.Signal(SIGINT);
    ASSERT_TRUE(p.Wait(10s));
    const auto r = p.Result();
    EXPECT_EQ(r.exitCode, 130) << r.err;
    EXPECT_EQ(r.err.find("in memory"), std::string::npos) << r.err;
    const auto rows = fixture::ParseTables(r.out);
    ASSERT_EQ(rows.size(), 1u) << r.out;
    // The call in flight at the interrupt was given up, not counted.
    EXPECT_GE(rows[0].Samples(), 99);
    EXPECT_LE(rows[0].Samples(), static_cast<long long>(server.Requests().size()));
  }
  // A count that fits is run in full by the one worker.
  ScriptedServer server(EngineLike);
  const auto r = RunCli(
      {"-a", server.Addr(), "-e", "redisearch", "-t", "search", "-q", "x", "-n", "5", "-c", "1"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(server.Requests().size(), 5u);
  const auto rows = fixture::ParseTables(r.out);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Samples(), 5);
}

}  // namespace

}  // namespace searchbench
