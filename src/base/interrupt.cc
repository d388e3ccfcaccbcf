/*
 * A detached thread collects SIGINT through sigwait. Under the watcher's mutex, it either exits
 * with status 130 or sets the flag and takes a copy of the give-up function.
 */
#include "base/interrupt.h"

#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <mutex>
#include <thread>

namespace searchbench {

namespace interrupt {
namespace detail {
std::atomic<bool> interrupted{false};
}
namespace {

// The process's one watcher: the give-up function of the armed run.
struct Watcher {
  std::mutex mu;
  std::function<void()> giveUp;  // empty: no run armed
};
Watcher& watcher() {
  static Watcher w;
  return w;
}

void watch(sigset_t set) {
  for (;;) {
    int sig = 0;
    if (::sigwait(&set, &sig) != 0) continue;
    Watcher& w = watcher();
    std::function<void()> giveUp;
    {
      std::lock_guard lock(w.mu);
      // With no run armed, or on a second signal, the process ends at once without clean-up.
      if (!w.giveUp || detail::interrupted.load()) std::_Exit(kStatus);
      detail::interrupted.store(true);
      giveUp = w.giveUp;
    }
    // Called outside the lock, so a give-up function may itself call Arm or Disarm without
    // deadlocking.
    giveUp();
  }
}

}  // namespace

void Watch() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread(watch, set).detach();
}

void Arm(std::function<void()> giveUp) {
  std::lock_guard lock(watcher().mu);
  watcher().giveUp = std::move(giveUp);
}

void Disarm() {
  std::lock_guard lock(watcher().mu);
  watcher().giveUp = nullptr;
}

}  // namespace interrupt

}  // namespace searchbench
