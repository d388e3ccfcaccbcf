#include "input/queries.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace searchbench {

namespace {

struct Want {
  std::vector<std::string> queries = {};
  std::vector<std::string> categories = {};  // empty: a plain file
  std::vector<std::string> categoryOf = {};  // per query, by name
};

void Expect(const QuerySet& set, const Want& want) {
  ASSERT_EQ(set.Size(), want.queries.size());
  EXPECT_EQ(set.Categorized(), !want.categories.empty());
  EXPECT_EQ(set.Categories(), want.categories);
  for (std::size_t i = 0; i < set.Size(); ++i) {
    EXPECT_EQ(set.At(i), want.queries[i]) << i;
    if (set.Categorized()) {
      EXPECT_EQ(set.Categories()[set.CategoryOf(i)], want.categoryOf[i]) << i;
    }
  }
}

TEST(ParseQueries, PlainAndCategorizedFiles) {
  const struct {
    std::string text;
    Want want;
  } kCases[] = {
      // Without the first line: every non-empty line a query, as before,
      // tabs and a "#" line included.
      {"river\r\n\nsea\tocean\n#searchbench-queries\n",
       {{"river", "sea\tocean", "#searchbench-queries"}}},
      {"#searchbench-queries 1x\nq\n", {{"#searchbench-queries 1x", "q"}}},
      {"#searchbench-queries 2\nterm\tq\n", {{"#searchbench-queries 2", "term\tq"}}},
      {"", {}},
      // With it: categories in order of first appearance, the query the
      // rest of the line after the first tab, CRs and empty lines dropped.
      {"#searchbench-queries 1\nterm-high\tfilm\nphrase\t\"a b\"\r\n\nterm-high\tcity\n"
       "not\ta -b\tc\nphrase\tx y",
       {{"film", "\"a b\"", "city", "a -b\tc", "x y"},
        {"term-high", "phrase", "not"},
        {"term-high", "phrase", "term-high", "not", "phrase"}}},
      {"#searchbench-queries 1\r\n", {}},
      {"#searchbench-queries 1", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    auto [set, err] = ParseQueries(c.text, "q.txt");
    ASSERT_TRUE(err.Ok()) << err.Text();
    Expect(*set, c.want);
  }
}

TEST(ParseQueries, MalformedCategorizedLinesAreRefused) {
  const struct {
    std::string text, error;
  } kCases[] = {
      {"#searchbench-queries 1\nterm\tok\n\nno tab here\n",
       "q.txt:4: no tab between the category and the query"},
      {"#searchbench-queries 1\r\nterm\t\r\n", "q.txt:2: no query after the tab"},
      {"#searchbench-queries 1\n\tquery\n", "q.txt:2: no category before the tab"},
  };
  for (const auto& c : kCases) {
    auto [set, err] = ParseQueries(c.text, "q.txt");
    EXPECT_EQ(err.Ok() ? "" : err.Text(), c.error);
    EXPECT_EQ(set, nullptr);
  }
}

TEST(LoadQueries, ReadsTheFileAndNamesItInErrors) {
  const std::string path = testing::TempDir() + "/categorized.txt";
  std::ofstream(path, std::ios::binary) << "#searchbench-queries 1\nand\ta b\nor\ta|b\nbad\n";
  auto [set, err] = LoadQueries(path);
  EXPECT_EQ(err.Ok() ? "" : err.Text(), path + ":4: no tab between the category and the query");

  std::ofstream(path, std::ios::binary) << "#searchbench-queries 1\nand\ta b\nor\ta|b\n";
  auto [good, goodErr] = LoadQueries(path);
  ASSERT_TRUE(goodErr.Ok()) << goodErr.Text();
  Expect(*good, {{"a b", "a|b"}, {"and", "or"}, {"and", "or"}});
  EXPECT_EQ(good->CategoryOf(3), 1u);  // search 3 takes query 3 mod 2

  const std::string missing = testing::TempDir() + "/no-such-queries.txt";
  EXPECT_EQ(LoadQueries(missing).err.Text(), "open " + missing + ": no such file or directory");
}

}  // namespace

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
