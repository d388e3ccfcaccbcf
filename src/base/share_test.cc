/*
 * Checks ParseShare against a table of accepted and refused texts, then checks Of and Mine over
 * several client counts and totals. Together they show the shares add up to each total and every
 * item goes to exactly one client.
 */
#include "base/share.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

namespace searchbench {

// Each case gives the text, whether it must parse and the Share it must give. Leading zeros such
// as "007/010" are accepted, while signs, spaces, hex, digit separators, a second slash and a 2^64
// count are refused.
TEST(Share, ReadsIOverNAndRefusesTheRest) {
  const struct {
    const char* text;
    bool ok;
    Share want;
  } kCases[] = {
      {"0/1", true, {0, 1}}, {"3/4", true, {3, 4}}, {"007/010", true, {7, 10}},
      {"3/3", false, {}},    {"4/3", false, {}},    {"1/0", false, {}},
      {"a/4", false, {}},    {"1/b", false, {}},    {"-1/4", false, {}},
      {"+1/4", false, {}},   {"1/4/5", false, {}},  {"1", false, {}},
      {"/4", false, {}},     {"1/", false, {}},     {" 1/4", false, {}},
      {"0x1/4", false, {}},  {"1_0/20", false, {}}, {"0/18446744073709551616", false, {}},
      {"", false, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const auto [share, err] = ParseShare(c.text);
    EXPECT_EQ(err.Ok(), c.ok) << (err.Ok() ? "" : err.Text());
    // The share is compared only on success, because a Result's value is meaningful only when
    // err.Ok().
    if (c.ok) {
      EXPECT_EQ(share, c.want);
    }
  }
}

TEST(Share, SharesAddUpToTheTotalAndTakeEveryItemOnce) {
  for (std::uint64_t n : {1u, 2u, 3u, 4u, 7u}) {
    for (std::uint64_t total : {0u, 1u, 3u, 4u, 5u, 20000u, 4001u}) {
      SCOPED_TRACE(std::to_string(total) + " over " + std::to_string(n));
      std::uint64_t sum = 0;
      // Counts, for each item j, how many of the n clients claim it through Mine. A total of 0
      // leaves the vector empty, so only the sum check applies.
      std::vector<int> takers(total, 0);
      for (std::uint64_t i = 0; i < n; ++i) {
        const Share s{i, n};
        sum += s.Of(total);
        std::uint64_t mine = 0;
        for (std::uint64_t j = 0; j < total; ++j)
          if (s.Mine(j)) ++takers[j], ++mine;
        // The items a client takes are as many as its part of the total.
        EXPECT_EQ(mine, s.Of(total));
        // The first total mod n clients take one more.
        EXPECT_EQ(s.Of(total), total / n + (i < total % n));
      }
      EXPECT_EQ(sum, total);
      for (int t : takers) EXPECT_EQ(t, 1);
    }
  }
}

}  // namespace searchbench
