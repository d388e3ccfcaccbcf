// End to end: the status line under a pseudo-terminal. With standard error
// on a terminal the run's line is drawn and redrawn there; standard output
// holds the tables alone, as in a run without a terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fixture/redis_server.h"
#include "fixture/result_table.h"
#include "fixture/run_program.h"

namespace searchbench {

namespace {

constexpr const char* kQuery = R"({"query":{"match":{"abstract":"river"}}})";

struct PtyRun {
  int status = -1;
  std::string out;       // standard output (a pipe)
  std::string terminal;  // what the terminal (standard error) received
};

// Runs argv with standard error on the slave side of a new pseudo-terminal.
PtyRun RunOnTerminal(const std::vector<std::string>& argv) {
  PtyRun run;
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return run;
  int out[2];
  if (::pipe(out) != 0) return run;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(slave, STDERR_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    ::close(master);
    ::close(slave);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(slave);
  bool outOpen = true, termOpen = true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((outOpen || termOpen) && std::chrono::steady_clock::now() < deadline) {
    pollfd fds[2] = {{out[0], POLLIN, 0}, {master, POLLIN, 0}};
    if (::poll(fds, 2, 200) < 0) break;
    char buf[4096];
    if (outOpen && (fds[0].revents & (POLLIN | POLLHUP))) {
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n > 0)
        run.out.append(buf, static_cast<std::size_t>(n));
      else
        outOpen = false;
    }
    if (termOpen && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n > 0)
        run.terminal.append(buf, static_cast<std::size_t>(n));
      else
        termOpen = false;  // EIO once the child's side is closed
    }
  }
  ::close(out[0]);
  ::close(master);
  ::waitpid(pid, &run.status, 0);
  return run;
}

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(ProgressLine, DrawnOnTheTerminalTablesIntact) {
  fixture::RedisServer server({.referenceServer = SEARCHBENCH_SERVER_BIN});
  ASSERT_TRUE(server.Running()) << server.StartError();
  char dir[] = "/tmp/searchbench-pty-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string doc = std::string(dir) + "/doc.json";
  std::ofstream(doc) << R"({"title":"River delta","abstract":"The river delta"})";
  const std::vector<std::string> base = {SEARCHBENCH_BIN, "-a", server.Addr(), "-e", "vesksearch"};
  auto args = [&](std::vector<std::string> extra) {
    std::vector<std::string> a = base;
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  ASSERT_EQ(fixture::RunProgram(args({"-t", "write", "-j", doc, "-n", "20", "-c", "2"})).exitCode,
            0);

  const auto search =
      args({"-t", "search", "-q", kQuery, "-rate", "4000", "-n", "6000", "-c", "2"});
  const PtyRun r = RunOnTerminal(search);
  ASSERT_TRUE(WIFEXITED(r.status)) << r.terminal;
  EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.terminal;
  // About four drawings a second over a run of 1.5 s.
  EXPECT_GE(Count(r.terminal, "/6000 ops"), 3u) << r.terminal;
  EXPECT_NE(r.terminal.find("(target 4000/s)"), std::string::npos) << r.terminal;

  // Standard output: the tables alone, in the bytes of a run without a
  // terminal (the figures differ from run to run, the shape does not).
  EXPECT_EQ(r.out.find('\r'), std::string::npos);
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(r.out.rfind("\n\n+-", 0), 0u) << r.out;
  const auto plain = fixture::RunProgram(search);
  ASSERT_EQ(plain.exitCode, 0) << plain.err;
  EXPECT_EQ(plain.err.find('\r'), std::string::npos);
  EXPECT_EQ(Count(r.out, "\n"), Count(plain.out, "\n")) << r.out << plain.out;
  const auto rows = fixture::ParseTables(r.out);
  ASSERT_EQ(rows.size(), 2u) << r.out;
  EXPECT_EQ(rows[0].Samples(), 6000);
  EXPECT_EQ(rows[1].Samples(), 6000);

  // Loading: the line shows what has been read and queued. The dump comes
  // through a pipe that stays empty for a while, so the line is drawn.
  const std::string fifo = std::string(dir) + "/dump.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::thread feeder([&] {
    const int fd = ::open(fifo.c_str(), O_WRONLY);
    if (fd < 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    const std::string body = R"({"title":"River delta","abstract":"The river delta"})";
    (void)!::write(fd, body.data(), body.size());
    ::close(fd);
  });
  const PtyRun load = RunOnTerminal(args({"-t", "write", "-j", fifo, "-n", "10", "-c", "2"}));
  feeder.join();
  ASSERT_TRUE(WIFEXITED(load.status)) << load.terminal;
  EXPECT_EQ(WEXITSTATUS(load.status), 0) << load.terminal;
  EXPECT_NE(load.terminal.find("loading 0 B"), std::string::npos) << load.terminal;
  EXPECT_NE(load.terminal.find("Successfully loaded 10 documents"), std::string::npos);
  EXPECT_EQ(fixture::ParseTables(load.out).size(), 1u) << load.out;
  ::unlink(fifo.c_str());
  ::unlink(doc.c_str());
  ::rmdir(dir);
}

}  // namespace

}  // namespace searchbench
