#include "input/queries.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace searchbench {

// The N clients of a plan, each taking its searches in turn, together send
// the file in order, as one client alone would: search k of the plan takes
// line k mod L, whether or not L is a multiple of N.
TEST(QuerySet, ClientsOfAPlanTogetherSendTheFileInOrder) {
  const std::vector<std::string> lines = {"a", "b", "c", "d", "e"};
  for (std::uint64_t n : {1u, 2u, 4u, 5u, 7u}) {
    SCOPED_TRACE(n);
    std::vector<std::unique_ptr<QuerySet>> clients;
    for (std::uint64_t i = 0; i < n; ++i) {
      clients.push_back(std::make_unique<QuerySet>(lines));
      clients.back()->SetShare({i, n});
    }
    std::string sent, alone;
    for (std::uint64_t k = 0; k < 3 * n * lines.size(); ++k) {
      QuerySet& client = *clients[k % n];  // each client's searches in its turn
      sent += client.At(client.Next() % client.Size());
      alone += lines[k % lines.size()];
    }
    EXPECT_EQ(sent, alone);
  }
  // Client 1 of 2 takes lines 1, 3, then (past the end) 0, 2, 4.
  QuerySet one(lines);
  one.SetShare({1, 2});
  std::string taken;
  for (int k = 0; k < 5; ++k) taken += one.At(one.Next());
  EXPECT_EQ(taken, "bdace");
}

}  // namespace searchbench
