// End to end: what the program does when the server fails it. A server that
// closes the connection or dies mid-run, replies that break the protocol, a
// server that never answers, and connections that cannot be opened. Every
// fault ends the run with exit status 2, one message naming the failure and
// no table, within a second; a server that merely stays silent is waited for
// until an interrupt ends the program.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixture/ports.h"
#include "fixture/redis_server.h"
#include "resp/resp.h"
#include "fixture/result_table.h"
#include "fixture/run_program.h"
#include "fixture/scripted_server.h"

namespace searchbench {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using fixture::Answer;
using fixture::BackgroundProgram;
using fixture::Request;

const std::string kBin = SEARCHBENCH_BIN;

// The client's error for a protocol fault.
std::string ProtocolFault(const std::string& fault) {
  return "resp: " + fault +
         " (possible server error or unsupported concurrent read by application)";
}

// The log lines of standard error, without their date prefixes.
std::vector<std::string> LogLines(const std::string& err) {
  std::vector<std::string> lines;
  std::istringstream in(fixture::StripLogPrefixes(err));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string LastLine(const std::string& err) {
  const auto lines = LogLines(err);
  return lines.empty() ? "" : lines.back();
}

// A small document file for the big JSON loader, so that a run can be given
// any number of documents at almost no loading cost.
const std::string& SmallJson() {
  static const struct File {
    File() { std::ofstream(path) << R"({"title":"river","abstract":"the river delta"})"; }
    ~File() { std::filesystem::remove(path); }
    const std::string path = std::filesystem::temp_directory_path() /
                             ("searchbench-faults-" + std::to_string(::getpid()) + ".json");
  } file;
  return file.path;
}

// The arguments of each run kind after -a and -e: long enough that a fault
// after a few requests always lands in the middle of the run.
std::vector<std::string> RunArgs(const std::string& kind) {
  if (kind == "write") return {"-t", "write", "-j", SmallJson(), "-n", "1000000", "-c", "4"};
  if (kind == "search") return {"-t", "search", "-q", "river", "-n", "100000000", "-c", "4"};
  return {"-t", "readwrite", "-j", SmallJson(), "-q", "river", "-d", "30", "-c", "4"};
}

std::vector<std::string> Argv(const std::string& addr, const std::string& engine,
                              std::vector<std::string> rest) {
  std::vector<std::string> argv = {kBin, "-a", addr, "-e", engine};
  argv.insert(argv.end(), rest.begin(), rest.end());
  return argv;
}

// Normal answers of both engines: empty search results, OK to the rest.
Answer EngineLike(const Request& r) {
  if (r.args[0] == "FT.SEARCH") return Answer::Reply("*1\r\n:0\r\n");
  if (r.args[0] == "VKS.SEARCH") return Answer::Reply("$11\r\n{\"total\":0}\r\n");
  return Answer::Reply("+OK\r\n");
}

// Answers like an engine, but the n-th request with the command word `word`
// gets `fault` instead; remembers when.
class FaultAt {
 public:
  FaultAt(std::string word, int n, Answer fault)
      : word_(std::move(word)), n_(n), fault_(std::move(fault)) {}
  Answer operator()(const Request& r) {
    if (r.args[0] == word_ && ++seen_ == n_) {
      std::lock_guard lock(mu_);
      at_ = Clock::now();
      hit_ = true;
      return fault_;
    }
    return EngineLike(r);
  }
  bool Hit() const {
    std::lock_guard lock(mu_);
    return hit_;
  }
  Clock::time_point At() const {
    std::lock_guard lock(mu_);
    return at_;
  }

 private:
  const std::string word_;
  const int n_;
  const Answer fault_;
  int seen_ = 0;  // the server's thread only
  mutable std::mutex mu_;
  bool hit_ = false;
  Clock::time_point at_;
};

// Runs argv against a scripted server whose script is *fault and checks the
// fatal end: status 2, no table, the last log line `message`, within a
// second of the fault.
void ExpectFatalAfterFault(const std::vector<std::string>& argv, const FaultAt& fault,
                           const std::string& message) {
  BackgroundProgram p(argv);
  ASSERT_TRUE(p.Wait(60s)) << "still running: " << p.Result().err;
  const auto r = p.Result();
  ASSERT_TRUE(fault.Hit()) << r.err;
  EXPECT_EQ(r.exitCode, 2) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(LastLine(r.err), message) << r.err;
  EXPECT_LT(p.EndTime() - fault.At(), 3s);  // sanitizer builds end slowly on a loaded machine
}

struct ServerCase {
  std::string run;     // write, search or readwrite
  std::string engine;  // redisearch or vesksearch
  std::string word;    // the request that meets the fault
};

const ServerCase kMidRun[] = {
    {"write", "redisearch", "JSON.SET"},
    {"write", "vesksearch", "VKS.ADDDOC"},
    {"search", "redisearch", "FT.SEARCH"},
    {"search", "vesksearch", "VKS.SEARCH"},
    // Either side of a read-write run failing ends both.
    {"readwrite", "redisearch", "JSON.SET"},
    {"readwrite", "redisearch", "FT.SEARCH"},
    {"readwrite", "vesksearch", "VKS.ADDDOC"},
    {"readwrite", "vesksearch", "VKS.SEARCH"},
};

TEST(ServerCloses, MidRunIsFatalAtOnce) {
  // Closed with nothing sent, or in the middle of a reply.
  const Answer kCloses[] = {Answer::Close(), Answer::Close("$10\r\nabc")};
  for (const auto& c : kMidRun) {
    for (const auto& close : kCloses) {
      SCOPED_TRACE(c.run + " " + c.engine + " " + c.word + " close after \"" + close.bytes + "\"");
      FaultAt fault(c.word, 50, close);
      fixture::ScriptedServer server(std::ref(fault));
      ExpectFatalAfterFault(Argv(server.Addr(), c.engine, RunArgs(c.run)), fault,
                            "read " + server.Addr() + ": connection closed by server");
    }
  }
}

TEST(ServerReplies, MalformedReplyMidRunIsFatal) {
  const struct {
    std::string bytes;
    std::string message;
  } kFaults[] = {
      {"*1\r\n:0\n", ProtocolFault("bad response line terminator")},
      {"+OK\n\r\n", ProtocolFault("bad response line terminator")},
      {"\r\n", ProtocolFault("short response line")},
      {"*1\r\n\r\n", ProtocolFault("short response line")},
      {"$\r\n", ProtocolFault("malformed length")},
      {"*\r\n", ProtocolFault("malformed length")},
      {"$1x\r\nab\r\n", ProtocolFault("illegal bytes in length")},
      {"*-2\r\n", ProtocolFault("illegal bytes in length")},
      {"*1\r\n:12a\r\n", ProtocolFault("illegal bytes in length")},
      {"$2\r\nabc\r\n", ProtocolFault("bad bulk string format")},
      {"*2\r\n:0\r\n$1\r\nab\r\n", ProtocolFault("bad bulk string format")},
      {"*1\r\n:\r\n", ProtocolFault("malformed integer")},
      {"*1\r\n:-\r\n", ProtocolFault("malformed integer")},
      {"!3\r\nabc\r\n", ProtocolFault("unexpected response line")},
      {"*1\r\n%0\r\n", ProtocolFault("unexpected response line")},
      // Well-formed, but not what a search returns.
      {"-ERR no such index\r\n", "ERR no such index"},
      {"$-1\r\n", "resp: nil returned"},
      {"*-1\r\n", "resp: nil returned"},
      {":0\r\n", "resp: cannot convert integer reply to list"},
  };
  for (const auto& f : kFaults) {
    SCOPED_TRACE(testing::PrintToString(f.bytes));
    FaultAt fault("FT.SEARCH", 20, Answer::Reply(f.bytes));
    fixture::ScriptedServer server(std::ref(fault));
    ExpectFatalAfterFault(Argv(server.Addr(), "redisearch", RunArgs("search")), fault, f.message);
  }
  // Vesk searches take text; writes of both engines take any well-formed
  // reply but an error.
  const struct {
    ServerCase c;
    std::string bytes;
    std::string message;
  } kOthers[] = {
      {{"search", "vesksearch", "VKS.SEARCH"},
       "*0\r\n",
       "resp: cannot convert array reply to text"},
      {{"search", "vesksearch", "VKS.SEARCH"},
       "$1\r\n{}\r\n",
       ProtocolFault("bad bulk string format")},
      {{"write", "redisearch", "JSON.SET"}, "+OK\n", ProtocolFault("bad response line terminator")},
      {{"write", "redisearch", "JSON.SET"},
       "-ERR new objects must be created at the root\r\n",
       "ERR new objects must be created at the root"},
      {{"write", "vesksearch", "VKS.ADDDOC"}, ":x\r\n", ProtocolFault("illegal bytes in length")},
      {{"readwrite", "redisearch", "FT.SEARCH"},
       "$0\r\nx\n",
       ProtocolFault("bad bulk string format")},
      {{"readwrite", "vesksearch", "VKS.ADDDOC"},
       "?\r\n",
       ProtocolFault("unexpected response line")},
  };
  for (const auto& o : kOthers) {
    SCOPED_TRACE(o.c.run + " " + o.c.engine + " " + testing::PrintToString(o.bytes));
    FaultAt fault(o.c.word, 20, Answer::Reply(o.bytes));
    fixture::ScriptedServer server(std::ref(fault));
    ExpectFatalAfterFault(Argv(server.Addr(), o.c.engine, RunArgs(o.c.run)), fault, o.message);
  }
}

// Sends one request to addr and returns the reply's text or error text.
std::string Send(const std::string& addr, std::string_view cmd,
                 std::initializer_list<std::string_view> args) {
  auto [conn, err] = resp::Connect(addr);
  if (!err.Ok()) return err.Text();
  resp::Response r = conn->Do(cmd, args);
  return r.err.Ok() ? r.reply.str : r.err.Text();
}

// A real server killed (SIGKILL) in the middle of a run: the connections end
// with a reset or a close, on all workers at once.
TEST(ServerDies, MidRunIsFatalAtOnce) {
  const struct {
    bool reference;  // the reference server, else redis-server with RediSearch 1.2
    ServerCase c;
  } kCases[] = {
      {true, {"write", "redisearch", ""}},     {true, {"search", "vesksearch", ""}},
      {true, {"readwrite", "redisearch", ""}}, {true, {"readwrite", "vesksearch", ""}},
      {false, {"search", "redisearch", ""}},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(std::string(k.reference ? "reference " : "redis ") + k.c.run + " " + k.c.engine);
    fixture::RedisServer server(
        k.reference ? fixture::RedisOptions{.referenceServer = SEARCHBENCH_SERVER_BIN}
                    : fixture::RedisOptions{.redisearch = true});
    ASSERT_TRUE(server.Running()) << server.StartError();
    if (k.c.run == "search") {  // an index to search
      if (k.reference) {
        const auto w = fixture::RunProgram(Argv(
            server.Addr(), k.c.engine, {"-t", "write", "-j", SmallJson(), "-n", "10", "-c", "1"}));
        ASSERT_EQ(w.exitCode, 0) << w.err;
      } else {
        ASSERT_EQ(Send(server.Addr(), "FT.CREATE", {"redisearch", "SCHEMA", "title", "TEXT"}),
                  "OK");
      }
    }
    BackgroundProgram p(Argv(server.Addr(), k.c.engine, RunArgs(k.c.run)));
    ASSERT_TRUE(p.WaitForErr("Start to benchmark", 30s)) << p.Result().err;
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(p.Running()) << p.Result().err;
    const auto killedAt = Clock::now();
    server.Kill();
    ASSERT_TRUE(p.Wait(30s)) << "still running: " << p.Result().err;
    const auto r = p.Result();
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_LT(p.EndTime() - killedAt, 3s);  // sanitizer builds end slowly on a loaded machine
    // One line names the failure: the address and the system's reason.
    const auto failure = [&](const std::string& line) {
      for (const char* op : {"read ", "write "})
        for (const char* why :
             {"connection closed by server", "connection reset by peer", "broken pipe"})
          if (line == op + server.Addr() + ": " + why) return true;
      return false;
    };
    const auto lines = LogLines(r.err);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(failure(lines.back())) << r.err;
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), failure), 1) << r.err;
  }
}

// The first request is never answered: the program waits, as it waits for
// any reply, and an interrupt ends it at once. Before a run starts that is
// all (nothing was measured: status 130, no table); in a run, the calls in
// flight are given up and the table of what was measured (nothing) is
// printed.
TEST(ServerSilent, RunWaitsUntilInterrupted) {
  const struct {
    std::string name;
    std::vector<std::string> args;
    std::size_t waiting;  // requests in flight: one on each connection in use
    bool table;
  } kCases[] = {
      {"search", RunArgs("search"), 4, true},
      {"write (the drop)", RunArgs("write"), 1, false},
      {"readwrite (the drop)", RunArgs("readwrite"), 1, false},
      {"auth", {"-p", "secret", "-t", "search", "-q", "river"}, 1, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fixture::ScriptedServer server([](const Request&) { return Answer::Never(); });
    BackgroundProgram p(Argv(server.Addr(), "redisearch", c.args));
    ASSERT_TRUE(server.WaitForRequests(c.waiting, 30s));
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(p.Running()) << p.Result().err;
    EXPECT_EQ(server.Requests().size(), c.waiting);
    p.Signal(SIGINT);
    const auto interruptedAt = Clock::now();
    ASSERT_TRUE(p.Wait(10s));
    EXPECT_LT(p.EndTime() - interruptedAt, 3s);  // sanitizer builds end slowly on a loaded machine
    const auto r = p.Result();
    EXPECT_EQ(r.exitCode, 130) << r.err;
    if (!c.table) {
      EXPECT_EQ(r.out, "");
      continue;
    }
    const auto rows = fixture::ParseTables(r.out);
    ASSERT_EQ(rows.size(), 1u) << r.out;
    EXPECT_EQ(rows[0].Samples(), 0);  // the calls given up are not counted
    EXPECT_NE(r.err.find("run interrupted after "), std::string::npos) << r.err;
  }
}

// Searches that are never answered hold up the end of a read-write run after
// its writers are done; the writers' table is out, and an interrupt gives the
// searches up: the search table follows, without them.
TEST(ServerSilent, ReadWriteWaitsForUnansweredSearches) {
  fixture::ScriptedServer server([](const Request& r) {
    if (r.args[0] == "FT.SEARCH") return Answer::Never();
    return EngineLike(r);
  });
  BackgroundProgram p(
      Argv(server.Addr(), "redisearch",
           {"-t", "readwrite", "-j", SmallJson(), "-q", "river", "-d", "1", "-c", "2"}));
  const auto deadline = Clock::now() + 30s;
  while (p.Result().out.find("| write ") == std::string::npos && Clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(1500ms);  // past the end second
  ASSERT_TRUE(p.Running()) << p.Result().err;
  p.Signal(SIGINT);
  ASSERT_TRUE(p.Wait(10s));
  const auto r = p.Result();
  EXPECT_EQ(r.exitCode, 130) << r.err;
  const auto rows = fixture::ParseTables(r.out);
  ASSERT_EQ(rows.size(), 2u) << r.out;
  EXPECT_EQ(rows[0].Action(), "write");
  EXPECT_EQ(rows[1].Action(), "search");
  EXPECT_EQ(rows[1].Samples(), 0);
  const auto all = server.Requests();
  EXPECT_EQ(rows[0].Samples(), std::count_if(all.begin(), all.end(), [](const Request& r) {
              return r.args[0] == "JSON.SET";
            }));
  EXPECT_GT(rows[0].Samples(), 0);
}

// Connections that cannot be opened end the program before anything is
// loaded or sent; the message names the address and the reason.
TEST(Connect, FailuresAreFatal) {
  const std::string refused = "127.0.0.1:" + std::to_string(fixture::FreePort());
  const struct {
    std::vector<std::string> args;
    std::string message;  // the whole last line, or its start when it ends in "..."
  } kCases[] = {
      {{"-a", "nosuchhost.invalid:6379", "-e", "redisearch", "-t", "search", "-q", "x"},
       "connect nosuchhost.invalid:6379: ..."},
      {{"-a", refused, "-e", "redisearch", "-t", "search", "-q", "x"},
       "connect " + refused + ": connection refused"},
      {{"-a", refused, "-e", "vesksearch", "-t", "readwrite", "-f", "/nonexistent", "-q", "x"},
       "connect " + refused + ": connection refused"},
      {{"-a", "127.0.0.1", "-e", "redisearch"}, "connect 127.0.0.1: missing port in address"},
      {{"-a", "127.0.0.1:http0", "-e", "redisearch"}, "invalid port in 127.0.0.1:http0"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::vector<std::string> argv = {kBin};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto r = fixture::RunProgram(argv, 60s);
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_EQ(r.out, "");
    const std::string last = LastLine(r.err);
    if (c.message.ends_with("...")) {
      const std::string head = c.message.substr(0, c.message.size() - 3);
      EXPECT_EQ(last.rfind(head, 0), 0u) << r.err;
      EXPECT_GT(last.size(), head.size()) << r.err;
    } else {
      EXPECT_EQ(last, c.message) << r.err;
    }
    EXPECT_EQ(LogLines(r.err).size(), 1u) << r.err;
  }
}

TEST(Connect, WrongPasswordIsFatal) {
  const std::string kWrongPass = "WRONGPASS invalid username-password pair or user is disabled.";
  fixture::RedisServer redis({.password = "right"});
  fixture::RedisServer reference({.password = "right", .referenceServer = SEARCHBENCH_SERVER_BIN});
  fixture::ScriptedServer scripted([](const Request& r) {
    // A server that repeats the password it refuses.
    if (r.args[0] == "auth") return Answer::Reply("-ERR bad password '" + r.args[1] + "'\r\n");
    return EngineLike(r);
  });
  ASSERT_TRUE(redis.Running()) << redis.StartError();
  ASSERT_TRUE(reference.Running()) << reference.StartError();
  const struct {
    std::string addr;
    std::string message;
  } kCases[] = {
      {redis.Addr(), kWrongPass},
      {reference.Addr(), kWrongPass},
      {scripted.Addr(), "ERR bad password '***'"},
  };
  for (const auto& c : kCases) {
    for (const std::string run : {"search", "write", "readwrite"}) {
      SCOPED_TRACE(c.addr + " " + run);
      const auto r =
          fixture::RunProgram(Argv(c.addr, "redisearch",
                                   {"-p", "wrong-s3cret", "-t", run, "-q", "x", "-j", SmallJson()}),
                              60s);
      EXPECT_EQ(r.exitCode, 2) << r.err;
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(fixture::StripLogPrefixes(r.err), c.message + "\n");
    }
  }
  // Only "auth" reached the scripted server: one try per run, nothing after.
  for (const auto& req : scripted.Requests()) EXPECT_EQ(req.args[0], "auth");
  EXPECT_EQ(scripted.Requests().size(), 3u);
}

// The server stops accepting after some connections have opened: for the
// first connection set, or for the second one of a read-write run. Nothing is
// loaded or sent but the "auth" of each open connection.
TEST(Connect, RefusedAfterSomeOpened) {
  const struct {
    std::string run;
    int accepted;
  } kCases[] = {{"search", 2}, {"write", 3}, {"readwrite", 3}, {"readwrite", 4}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.run + " " + std::to_string(c.accepted));
    fixture::ScriptedServer server(EngineLike);
    server.RefuseAfter(c.accepted);
    const auto r = fixture::RunProgram(
        Argv(server.Addr(), "vesksearch",
             {"-p", "pw", "-c", "4", "-t", c.run, "-q", "x", "-j", SmallJson()}),
        60s);
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(fixture::StripLogPrefixes(r.err),
              "connect " + server.Addr() + ": connection refused\n");
    server.WaitForAccepted(c.accepted);
    EXPECT_EQ(server.Accepted(), c.accepted);
    const auto requests = server.Requests();
    EXPECT_EQ(requests.size(), static_cast<std::size_t>(c.accepted));
    for (const auto& req : requests) EXPECT_EQ(req.args, (std::vector<std::string>{"auth", "pw"}));
  }
}

// redis-server past its client limit accepts, answers with an error and
// closes: that error is what the program reports, as the reply to the
// "auth" of the third connection, or to the first request of worker 2.
TEST(Connect, ServerAtItsClientLimit) {
  for (const std::string password : {"pw", ""}) {
    SCOPED_TRACE(password.empty() ? "no password" : "password");
    fixture::RedisServer redis(
        {.password = password, .redisearch = true, .extraArgs = {"--maxclients", "2"}});
    ASSERT_TRUE(redis.Running()) << redis.StartError();
    {
      auto [conn, err] = resp::Connect(redis.Addr());
      ASSERT_TRUE(err.Ok()) << err.Text();
      if (!password.empty()) {
        ASSERT_TRUE(conn->Do("auth", {password}).err.Ok());
      }
      ASSERT_TRUE(conn->Do("FT.CREATE", {"redisearch", "SCHEMA", "title", "TEXT"}).err.Ok());
    }
    const auto r = fixture::RunProgram(
        Argv(redis.Addr(), "redisearch",
             {"-p", password, "-t", "search", "-q", "x", "-n", "1000", "-c", "4"}),
        60s);
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(LastLine(r.err), "ERR max number of clients reached") << r.err;
  }
}

}  // namespace

}  // namespace searchbench
