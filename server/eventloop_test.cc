/*
 * Tests the epoll server end to end over loopback TCP: LiveServer runs a Server on a free port in
 * its own thread, and TestClient connections send RESP and inline requests and read the replies.
 * The in-process tests cover auth, pipelined replies kept in order, the pause at the output limit
 * and its resume for slow readers, many clients at once, a protocol error closing only its own
 * connection, and random input. When SEARCHBENCH_SERVER_BIN is defined, further tests fork the
 * built program, read the lines it writes to standard error, and check signal shutdown,
 * command-line errors and the search delay.
 */
#include "eventloop.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "testclient.h"

namespace searchserver {
namespace {

// The server on a free loopback port, served by a thread of this test.
class LiveServer {
 public:
  // Port 0 lets Listen take any free port, which Port() then reports; a failed Listen becomes a
  // test failure instead of an exception.
  explicit LiveServer(std::string requirepass = "") : server_({"127.0.0.1", 0, std::move(requirepass)}) {
    std::string err;
    if (!server_.Listen(&err)) ADD_FAILURE() << err;
    loop_ = std::thread([this] { server_.Run(); });
  }
  // Stop only writes the eventfd; join then waits for Run to close every remaining connection and
  // return.
  ~LiveServer() {
    server_.Stop();
    loop_.join();
  }
  int Port() const { return server_.Port(); }

 private:
  Server server_;
  std::thread loop_;
};

// An index named redisearch over JSON documents with title and abstract as text fields, shared by
// the search tests.
const std::vector<std::string> kCreate = {"FT.CREATE", "redisearch", "ON", "JSON", "SCHEMA",
                                          "$.title", "AS", "title", "TEXT",
                                          "$.abstract", "AS", "abstract", "TEXT"};

// For example doc(7) gives {"title":"Doc 7","abstract":"word7 shared "}: the tests expect word7 to
// match only doc:7 and "shared" to match every doc.
std::string doc(int i, const std::string& extra = "") {
  return R"({"title":"Doc )" + std::to_string(i) + R"(","abstract":"word)" + std::to_string(i) + " shared " + extra +
         R"("})";
}

// Before AUTH even PING is refused; after it, inline lines work too, and a quoted inline argument
// arrives as one word ("two words", 9 bytes).
TEST(ServerLoop, RespAndInlineRequestsWithAuth) {
  LiveServer srv("pw");
  TestClient c(srv.Port());
  ASSERT_TRUE(c.Ok());
  EXPECT_EQ(c.Call({"PING"}), "-NOAUTH Authentication required.\r\n");
  EXPECT_EQ(c.Call({"auth", "pw"}), "+OK\r\n");
  c.Send("PING\r\n");
  EXPECT_EQ(c.Read(), "+PONG\r\n");
  c.Send("echo \"two words\"\n");
  EXPECT_EQ(c.Read(), "$9\r\ntwo words\r\n");
  EXPECT_EQ(c.Call({"QUIT"}), "+OK\r\n");
  EXPECT_TRUE(c.Closed());
}

// Many requests in one write, or cut at odd places, are answered in order;
// so are more replies than the server keeps unsent for one client.
TEST(ServerLoop, PipelinedRequestsAnsweredInOrder) {
  LiveServer srv;
  TestClient c(srv.Port());
  ASSERT_TRUE(c.Ok());
  // One write carries 401 requests; the replies come back in order: OK for the create, 200 OKs,
  // then each search finds exactly its own key.
  std::string batch = EncodeRequest(kCreate);
  for (int i = 0; i < 200; ++i) batch += EncodeRequest({"JSON.SET", "doc:" + std::to_string(i), "$", doc(i)});
  for (int i = 0; i < 200; ++i) batch += EncodeRequest({"FT.SEARCH", "redisearch", "word" + std::to_string(i), "NOCONTENT"});
  c.Send(batch);
  EXPECT_EQ(c.Read(), "+OK\r\n");
  for (int i = 0; i < 200; ++i) ASSERT_EQ(c.Read(), "+OK\r\n") << i;
  for (int i = 0; i < 200; ++i) {
    const std::string key = "doc:" + std::to_string(i);
    ASSERT_EQ(c.Read(), "*2\r\n:1\r\n$" + std::to_string(key.size()) + "\r\n" + key + "\r\n");
  }

  // Cut into pieces of 3 bytes, inline and RESP mixed.
  const std::string mixed = "PING\r\n" + EncodeRequest({"ECHO", "abc"}) + "ping x\r\n";
  // Three-byte pieces cut requests mid-token, so the parser must keep partial input between reads
  // and finish each request once its last piece arrives.
  for (std::size_t i = 0; i < mixed.size(); i += 3) c.Send(mixed.substr(i, 3));
  EXPECT_EQ(c.Read(), "+PONG\r\n");
  EXPECT_EQ(c.Read(), "$3\r\nabc\r\n");
  EXPECT_EQ(c.Read(), "$1\r\nx\r\n");

  // About 4 MB of replies requested before any is read.
  std::string many;
  // Each search for "shared" returns 200 hits with ten keys and contents (*21), roughly 2 KB, so
  // 2000 of them pass the 1 MiB output limit and the server must pause and resume.
  for (int i = 0; i < 2000; ++i) many += EncodeRequest({"FT.SEARCH", "redisearch", "shared"});
  c.Send(many);
  std::string first;
  for (int i = 0; i < 2000; ++i) {
    const std::string r = c.Read();
    ASSERT_TRUE(r.starts_with("*21\r\n:200\r\n")) << i << ": " << r.substr(0, 40);
    if (i == 0) first = r;
    // Every reply must equal the first, so a dropped, cut or interleaved reply fails here.
    ASSERT_EQ(r, first);
  }
}

// A client that pipelines more replies than the server keeps unsent, then
// reads them slowly through a small receive buffer: the server pauses at
// its output limit and must resume the requests it has already read each
// time the output drains, with nothing new arriving from the client.
TEST(ServerLoop, SlowReaderOfPipelinedRepliesGetsThemAll) {
  LiveServer srv;
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  // A 16 KB receive buffer fills quickly, so the server's sends hit EAGAIN and its output stays
  // queued.
  const int rcvbuf = 16 * 1024;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  // The receive timeout turns a server that never resumes into a failure after 10 s rather than a
  // hung test.
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(srv.Port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

  // Each JSON.GET reply exceeds 300 KB, so after four of them (about 1.2 MB) pending output
  // reaches kOutputHigh and the other GETs stay in the parser.
  const std::string big = R"({"title":"big","abstract":")" + std::string(300 * 1024, 'x') + R"("})";
  const std::string setDoc = EncodeRequest({"JSON.SET", "doc:big", "$", big});
  const std::string get = EncodeRequest({"JSON.GET", "doc:big"});
  std::string batch = setDoc;
  for (int i = 0; i < 20; ++i) batch += get;
  // Everything is sent in one call and nothing follows, so only writable events can restart the
  // paused requests.
  ASSERT_EQ(send(fd, batch.data(), batch.size(), MSG_NOSIGNAL), static_cast<ssize_t>(batch.size()));

  std::string got;
  std::vector<std::string> replies;
  std::size_t at = 0;
  char chunk[8192];
  while (replies.size() < 21) {
    // Every complete reply already in got is taken out before reading more bytes.
    if (const std::size_t end = ReplyEnd(got, at); end != std::string::npos) {
      replies.push_back(got.substr(at, end - at));
      at = end;
      continue;
    }
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;  // closed, or 10 s without a byte
    got.append(chunk, static_cast<std::size_t>(n));
    // The pause keeps this reader slower than the server, so the output drains and refills many
    // times.
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  close(fd);
  ASSERT_EQ(replies.size(), 21u);
  EXPECT_EQ(replies[0], "+OK\r\n");
  // The first GET reply carries the whole 300 KB document, and each later GET must match it byte
  // for byte.
  EXPECT_GT(replies[1].size(), 300u * 1024);
  for (std::size_t k = 2; k < replies.size(); ++k) EXPECT_TRUE(replies[k] == replies[1]) << k;
}

// Raises the soft descriptor limit to the hard one; failures are ignored, and the caller reads the
// limit back.
void raiseFileLimit() {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
}

TEST(ServerLoop, ManyClientsAtOnce) {
  raiseFileLimit();
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  // Each client costs this process two descriptors: its own and the server's.
  const int n = static_cast<int>(std::min<rlim_t>(600, (rl.rlim_cur - 64) / 2));
  LiveServer srv;
  std::vector<std::unique_ptr<TestClient>> clients;
  for (int i = 0; i < n; ++i) {
    clients.push_back(std::make_unique<TestClient>(srv.Port()));
    ASSERT_TRUE(clients.back()->Ok()) << i;
  }
  EXPECT_EQ(clients[0]->Call(kCreate), "+OK\r\n");
  // Every client has a request outstanding before any reply is read.
  for (int i = 0; i < n; ++i) clients[i]->Send(EncodeRequest({"JSON.SET", "doc:" + std::to_string(i), "$", doc(i)}));
  // Replies are read only after every client has sent, so the loop must have served them all
  // without any client waiting on another.
  for (int i = 0; i < n; ++i) ASSERT_EQ(clients[i]->Read(), "+OK\r\n") << i;
  for (int i = 0; i < n; ++i) clients[i]->Send(EncodeRequest({"FT.SEARCH", "redisearch", "word" + std::to_string(i), "NOCONTENT"}));
  for (int i = 0; i < n; ++i) {
    const std::string key = "doc:" + std::to_string(i);
    ASSERT_EQ(clients[i]->Read(), "*2\r\n:1\r\n$" + std::to_string(key.size()) + "\r\n" + key + "\r\n");
  }
  // And from threads at the same time, writing and searching.
  std::vector<std::thread> threads;
  std::atomic<int> bad = 0;
  for (int t = 0; t < 8; ++t) {
    // Eight threads each make 200 JSON.SET and FT.SEARCH calls while the loop serves them
    // together; their documents have no abstract, so the total for "shared" stays n.
    threads.emplace_back([&, t] {
      TestClient c(srv.Port());
      for (int i = 0; i < 200; ++i) {
        const std::string key = "t" + std::to_string(t) + ":" + std::to_string(i);
        if (c.Call({"JSON.SET", key, "$", R"({"title":"thread)" + std::to_string(t) + R"("})"}) != "+OK\r\n") ++bad;
        if (!c.Call({"FT.SEARCH", "redisearch", "shared", "LIMIT", "0", "0"}).starts_with("*1\r\n:" + std::to_string(n)))
          ++bad;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad, 0);
  // Each thread wrote 200 documents titled "thread" plus its number, so thread3 must count exactly
  // 200.
  EXPECT_EQ(clients[1]->Call({"FT.SEARCH", "redisearch", "thread3", "LIMIT", "0", "0"}), "*1\r\n:200\r\n");
}

TEST(ServerLoop, MalformedRequestClosesOnlyItsConnection) {
  LiveServer srv;
  TestClient other(srv.Port()), bad(srv.Port());
  ASSERT_TRUE(other.Ok() && bad.Ok());
  const std::string ping = EncodeRequest({"ECHO", "still here"});
  other.Send(ping.substr(0, 10));  // a request half sent while the other fails
  // "$x" is not a valid bulk length: the parser fails, the error reply is queued, and the
  // connection is marked to close once it is sent, so the PING behind it never runs.
  bad.Send("*1\r\n$x\r\n" + EncodeRequest({"PING"}));
  EXPECT_EQ(bad.Read(), "-ERR Protocol error: invalid bulk length\r\n");
  EXPECT_TRUE(bad.Closed());  // the PING after the fault is never answered
  // The other client's first ten bytes stayed in its own parser, so sending the rest completes its
  // request.
  other.Send(ping.substr(10));
  EXPECT_EQ(other.Read(), "$10\r\nstill here\r\n");
  TestClient fresh(srv.Port());
  EXPECT_EQ(fresh.Call({"PING"}), "+PONG\r\n");
}

// Random bytes and random requests get replies or a closed connection, never
// a dead server.
TEST(ServerLoop, NoInputBringsItDown) {
  LiveServer srv;
  // A fixed seed makes every run send the same requests and bytes.
  std::mt19937 rng(42);
  const std::vector<std::string> words = {
      "FT.CREATE", "FT.SEARCH", "FT.DROPINDEX", "JSON.SET", "JSON.GET", "VKS.CREATEINDEX", "VKS.ADDDOC",
      "VKS.SEARCH", "DEL", "AUTH", "redisearch", "vesksearch", "ON", "JSON", "SCHEMA", "$.a", "AS", "a", "TEXT",
      "NUMERIC", "$", "{", "}", "{\"a\":\"x y\"}", "[[[[", "{\"query\":{\"match\":{\"a\":\"x\"}}}", "WITH_ID",
      "LIMIT", "-1", "99999999999", "@a:x", "x|y", "", "\r\n", std::string("\0\xff\xfe", 3), "DD", "NOCONTENT",
      "{\"mappings\":{\"properties\":{\"a\":{\"type\":\"text\"}}}}", "LANGUAGE"};
  TestClient c(srv.Port());
  for (int i = 0; i < 3000; ++i) {
    std::vector<std::string> req;
    const int n = 1 + static_cast<int>(rng() % 8);
    for (int k = 0; k < n; ++k) req.push_back(words[rng() % words.size()]);
    // Every random request, whether well formed or not, must get some reply rather than none.
    ASSERT_NE(c.Call(req), "") << i;
  }
  for (int i = 0; i < 50; ++i) {
    TestClient g(srv.Port());
    std::string junk(1 + rng() % 300, '\0');
    for (char& ch : junk) ch = static_cast<char>(rng());
    // On odd rounds the junk starts with '*', so the parser reads it as a RESP array header
    // instead of an inline line.
    if (i % 2) junk[0] = '*';
    g.Send(junk);
  }
  // A new client answered after all the junk shows that the loop survived it.
  TestClient after(srv.Port());
  EXPECT_EQ(after.Call({"PING"}), "+PONG\r\n");
}

#ifdef SEARCHBENCH_SERVER_BIN
// Runs the program; returns its pid with its standard error on *errFd.
pid_t spawn(std::vector<std::string> args, int* errFd) {
  // The child writes standard error into the pipe and standard output to /dev/null, then runs the
  // program; 127 reports a failed execv.
  int p[2];
  if (pipe(p) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(p[1], 2);
    close(p[0]);
    const int devNull = open("/dev/null", O_WRONLY);
    dup2(devNull, 1);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(SEARCHBENCH_SERVER_BIN));
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // The parent closes its copy of the write end, so readLine sees end of file once the child
  // exits.
  close(p[1]);
  *errFd = p[0];
  return pid;
}

// Reads one byte at a time, so nothing past the newline is consumed; returns the line without it,
// or what was read before end of file or an error.
std::string readLine(int fd) {
  std::string line;
  char ch;
  while (read(fd, &ch, 1) == 1 && ch != '\n') line += ch;
  return line;
}

int waitExit(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  // An exit status, or 128 plus the signal number if the child was killed, so a crash never reads
  // as 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(ServerProgram, StopsCleanlyOnSignals) {
  // For each signal: wait for the ready line, authenticate a client, signal the process, then
  // expect exit 0, a "stopped" line and the client's connection closed.
  for (int sig : {SIGTERM, SIGINT}) {
    int errFd = -1;
    const pid_t pid = spawn({"--port", "0", "--requirepass", "pw"}, &errFd);
    ASSERT_GT(pid, 0);
    const std::string ready = readLine(errFd);
    ASSERT_TRUE(ready.starts_with("searchbench-server: ready on 127.0.0.1 port ")) << ready;
    // The port is the last space-separated word of the ready line.
    TestClient c(std::stoi(ready.substr(ready.rfind(' ') + 1)));
    EXPECT_EQ(c.Call({"AUTH", "pw"}), "+OK\r\n");
    kill(pid, sig);
    EXPECT_EQ(waitExit(pid), 0);
    EXPECT_EQ(readLine(errFd), "searchbench-server: stopped");
    EXPECT_TRUE(c.Closed());
    close(errFd);
  }
}

TEST(ServerProgram, CommandLine) {
  const struct {
    std::vector<std::string> args;
    int status;
    std::string firstLine;
  } kCases[] = {
      {{"--help"}, 0, ""},
      {{"--port", "70000"}, 2, "searchbench-server: bad port '70000'"},
      {{"--port"}, 2, "searchbench-server: --port needs a value"},
      {{"--verbose", "1"}, 2, "searchbench-server: unknown option '--verbose'"},
      {{"--search-delay", "2"}, 2,
       "searchbench-server: bad search delay '2' (a duration such as 500us, 2ms or 1s, at most 10s)"},
      {{"--search-delay=11s"}, 2,
       "searchbench-server: bad search delay '11s' (a duration such as 500us, 2ms or 1s, at most 10s)"},
      {{"--search-delay", "-1ms"}, 2,
       "searchbench-server: bad search delay '-1ms' (a duration such as 500us, 2ms or 1s, at most 10s)"},
      {{"--bind", "no.such.host.invalid", "--port", "0"}, 1, "searchbench-server: resolve no.such.host.invalid: ..."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    int errFd = -1;
    const pid_t pid = spawn(c.args, &errFd);
    const std::string line = readLine(errFd);
    EXPECT_EQ(waitExit(pid), c.status);
    // A trailing "..." marks a prefix match, since the resolver's own error text follows it.
    if (c.firstLine.ends_with("...")) {
      EXPECT_TRUE(line.starts_with(c.firstLine.substr(0, c.firstLine.size() - 3))) << line;
    } else {
      EXPECT_EQ(line, c.firstLine);
    }
    close(errFd);
  }
}

// With --search-delay 2ms one loop serves at most 500 searches a second,
// however many clients ask at once, both engines' searches alike.
TEST(ServerProgram, SearchDelayCapsTheSearchRate) {
  int errFd = -1;
  const pid_t pid = spawn({"--port", "0", "--search-delay", "2ms"}, &errFd);
  ASSERT_GT(pid, 0);
  const std::string ready = readLine(errFd);
  ASSERT_TRUE(ready.starts_with("searchbench-server: ready on 127.0.0.1 port ")) << ready;
  EXPECT_TRUE(ready.ends_with(" (every search held 2ms)")) << ready;
  // The port is read after "port ", since this ready line ends with the delay note.
  const int port = std::stoi(ready.substr(ready.rfind("port ") + 5));
  {
    TestClient setup(port);
    ASSERT_EQ(setup.Call(kCreate), "+OK\r\n");
    ASSERT_EQ(setup.Call({"JSON.SET", "doc:1", "$", doc(1)}), "+OK\r\n");
    ASSERT_EQ(setup.Call({"VKS.CREATEINDEX", "v", R"({"mappings":{"properties":{"a":{"type":"text"}}}})"}),
              "+OK\r\n");
    ASSERT_EQ(setup.Call({"VKS.ADDDOC", "v", R"({"a":"shared"})", "WITH_ID", "1"}), "+OK\r\n");

    // 4 clients making 15 searches each is 60 searches; held 2 ms each on one loop, they must take
    // at least 120 ms together, whichever engine serves them.
    constexpr int kClients = 4, kEach = 15;
    std::atomic<int> bad = 0;
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < kClients; ++t) {
      threads.emplace_back([&] {
        TestClient c(port);
        for (int i = 0; i < kEach; ++i) {
          const std::string r = i % 2 ? c.Call({"VKS.SEARCH", "v", "shared"}) : c.Call({"FT.SEARCH", "redisearch", "shared"});
          if (!r.starts_with(i % 2 ? "$" : "*3\r\n:1\r\n")) ++bad;
        }
      });
    }
    for (auto& th : threads) th.join();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(bad, 0);
    EXPECT_GE(took, kClients * kEach * std::chrono::milliseconds(2));
  }
  kill(pid, SIGTERM);
  EXPECT_EQ(waitExit(pid), 0);
  close(errFd);
}
#endif

}  // namespace
}  // namespace searchserver
