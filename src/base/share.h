// share.h: one client's share of a plan that N clients run with the same
// command line (-client I/N).
//
// The plan's items (the documents of a write run, the searches of a search
// run, the lines of a query file) are numbered 0, 1, 2, ... as one client
// alone would take them; client I takes the items j with j mod N = I, so the
// N clients together take every item once. A total (searches, a target
// rate) is shared the same way: n / N each, one more for each of the first
// n mod N clients, so the shares add up to n exactly.
//
//   auto [share, err] = ParseShare("1/4");
//   share.Of(10);    // 3: clients 0 and 1 take 3, clients 2 and 3 take 2
//   share.Mine(5);   // true: 5 mod 4 = 1
//
// Values only: any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/status.h"

namespace searchbench {

struct Share {
  std::uint64_t index = 0;  // I, the client's number, below count
  std::uint64_t count = 1;  // N, the clients of the plan

  bool operator==(const Share&) const = default;
  // The plan of one client: all of it.
  bool Whole() const { return count == 1; }
  // Whether item j of the plan is this client's.
  bool Mine(std::uint64_t j) const { return j % count == index; }
  // This client's part of total.
  std::uint64_t Of(std::uint64_t total) const {
    return total / count + (index < total % count ? 1 : 0);
  }
  // "I/N".
  std::string Text() const { return std::to_string(index) + "/" + std::to_string(count); }
};

// Reads "I/N": two decimal numbers of digits only, 0 <= I < N. The error
// says what is wrong without the text, for the caller to name it.
Result<Share> ParseShare(std::string_view text);

}  // namespace searchbench
