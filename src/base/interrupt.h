// interrupt.h: what Ctrl-C does.
//
// Watch() blocks SIGINT in the calling thread, and so in every thread it
// starts afterwards, and starts one thread that waits for the signal. Until a
// run is armed, SIGINT ends the process at once with status 130 (nothing was
// measured yet). While a run is armed, the first SIGINT sets Interrupted()
// and calls the run's give-up function once (which shuts the run's
// connections down, so that no call in flight can hold the process); the run
// then ends as if its time were up and prints what it measured. A second
// SIGINT ends the process at once.
//
//   interrupt::Watch();                       // first thing in main
//   interrupt::Arm([&] { index.ShutDown(); });
//   ... run; workers test interrupt::Interrupted() before each call ...
//   interrupt::Disarm();
//   if (interrupt::Interrupted()) { Log(...); exit 130 }
//
// Thread rules: Watch, Arm and Disarm from the main thread; Interrupted from
// any thread (one relaxed atomic load). Watch must be the first thing main
// does, before any other thread exists: a thread started earlier keeps
// SIGINT unblocked, may take the signal itself, and the process would then
// end the default way, with nothing printed. The flag is the process's own,
// one for all runs: the drivers (run/benchmark.h) test it before every call,
// so no run needs to be handed it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

namespace searchbench {

namespace interrupt {

inline constexpr int kStatus = 130;  // 128 + SIGINT, as shells report it

void Watch();
void Arm(std::function<void()> giveUp);
void Disarm();

namespace detail {
extern std::atomic<bool> interrupted;
}
inline bool Interrupted() { return detail::interrupted.load(std::memory_order_relaxed); }

}  // namespace interrupt

}  // namespace searchbench
