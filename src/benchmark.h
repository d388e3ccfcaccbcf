// benchmark.h: the counted and timed drivers and the result table.
#pragma once

#include <cstdint>
#include <functional>

#include "status.h"

// The outcome of one operation call. drained: the operation found nothing
// left to do and contacted no server (the write operation on a drained
// queue). err: the call failed; a driver treats that as fatal.
struct [[nodiscard]] OpOutcome {
  Status err;
  bool drained = false;
};

// A benchmark operation: called by worker thread_index (0 to N - 1) with its
// own number; must allow concurrent calls with distinct numbers.
using Operation = std::function<OpOutcome(std::int64_t thread_index)>;
