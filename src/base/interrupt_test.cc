/*
 * Each test runs in a forked child, because Watch blocks SIGINT and the signal ends the process.
 * Each test checks the child's exit status: 130 before a run is armed, after disarming, and on a
 * second signal during a run.
 */
#include "base/interrupt.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace searchbench {

namespace {

// Runs body in a child process and returns its exit status (or -signal).
template <class F>
int inChild(F body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal reports its negated signal number, which can never equal 130.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// Polls up to 500 times, 2ms apart, for about one second, because the give-up function runs on the
// watcher thread.
bool waitFor(const std::atomic<int>& v, int want) {
  for (int i = 0; i < 500 && v.load() != want; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return v.load() == want;
}

TEST(Interrupt, BeforeARunEndsAtOnce) {
  EXPECT_EQ(inChild([] {
              interrupt::Watch();
              ::kill(::getpid(), SIGINT);
              std::this_thread::sleep_for(std::chrono::seconds(5));
            }),
            interrupt::kStatus);
}

TEST(Interrupt, FirstGivesTheRunUpSecondEndsTheProcess) {
  EXPECT_EQ(inChild([] {
              interrupt::Watch();
              // Static so that the capture-free lambda can reach it.
              static std::atomic<int> givenUp{0};
              interrupt::Arm([] { ++givenUp; });
              if (interrupt::Interrupted()) ::_exit(10);
              ::kill(::getpid(), SIGINT);
              // Exit codes 10 to 13 name the step that went wrong.
              if (!waitFor(givenUp, 1)) ::_exit(11);
              if (!interrupt::Interrupted()) ::_exit(12);
              ::kill(::getpid(), SIGINT);
              std::this_thread::sleep_for(std::chrono::seconds(5));
              ::_exit(13);
            }),
            interrupt::kStatus);
}

TEST(Interrupt, AfterTheRunItEndsAtOnceAgain) {
  EXPECT_EQ(inChild([] {
              interrupt::Watch();
              interrupt::Arm([] {});
              interrupt::Disarm();
              ::kill(::getpid(), SIGINT);
              std::this_thread::sleep_for(std::chrono::seconds(5));
              ::_exit(13);
            }),
            interrupt::kStatus);
}

}  // namespace

}  // namespace searchbench
