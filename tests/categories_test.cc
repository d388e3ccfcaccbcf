// End to end: search runs with a categorized query file against the
// reference server, over a small index whose totals are known. The category
// table follows the run's table, its rows add up to the run's samples and
// share them out as the file's lines do; the results file validates against
// the schema and holds each category's figures as the table prints them,
// with the median of the totals the server's replies gave, category by
// category (each kind of query answered over the wire, its total read back).
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "base/duration.h"
#include "fixture/redis_server.h"
#include "fixture/result_table.h"
#include "fixture/run_program.h"
#include "fixture/temp_dir.h"

namespace searchbench {

namespace {

using fixture::RunProgram;
using nlohmann::json;

// Six articles; the totals below are what each query matches in them.
constexpr char kDump[] = R"(<feed>
<doc><title>Wikipedia: River Delta</title><url>u</url><abstract>The Nile delta of the river lies north</abstract></doc>
<doc><title>Wikipedia: Airline</title><url>u</url><abstract>An airline from the river city</abstract></doc>
<doc><title>Wikipedia: Mountain</title><url>u</url><abstract>High peaks above the delta river</abstract></doc>
<doc><title>Wikipedia: Lake</title><url>u</url><abstract>Quiet water, high and calm</abstract></doc>
<doc><title>Wikipedia: High River</title><url>u</url><abstract>Nothing here</abstract></doc>
<doc><title>Wikipedia: Riverside</title><url>u</url><abstract>river river delta delta</abstract></doc>
</feed>
)";

// The file's lines in order: category, query, documents it matches.
struct Line {
  const char* category;
  const char* query;
  std::int64_t total;
};
constexpr Line kLines[] = {
    {"term-high", "river", 5},  // titles and abstracts; not "Riverside"
    {"term-high", "delta", 3},
    {"term-low", "zebra", 0},
    {"and-high-high", "river delta", 3},
    {"or-high-high", "airline|lake", 2},
    {"phrase", "\"river delta\"", 2},  // a title, and "river delta" in an abstract
    {"prefix", "riv*", 5},             // river, riverside
    {"not", "high -calm", 2},
};
// Each category once, in the file's order, with the median of its totals
// (the one at n / 2 in ascending order) and its lines.
struct Category {
  std::string name;
  std::int64_t median;
  std::vector<std::size_t> lines;
};
const std::vector<Category> kCategories = {
    {"term-high", 5, {0, 1}}, {"term-low", 0, {2}}, {"and-high-high", 3, {3}},
    {"or-high-high", 2, {4}}, {"phrase", 2, {5}},   {"prefix", 5, {6}},
    {"not", 2, {7}}};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The actions of each table printed, in order.
std::vector<std::vector<std::string>> Tables(const std::string& out) {
  std::vector<std::vector<std::string>> tables;
  for (std::size_t at = out.find("\n\n+"); at != std::string::npos;) {
    const std::size_t next = out.find("\n\n+", at + 3);
    auto& actions = tables.emplace_back();
    for (const auto& row : fixture::ParseTables(out.substr(at, next - at)))
      actions.push_back(row.Action());
    at = next;
  }
  return tables;
}

class CategorizedRun : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Running()) << server_.StartError();
    dump_ = dir_.Write("dump.xml", kDump);
    std::string file = "#searchbench-queries 1\n";
    for (const Line& l : kLines) file += std::string(l.category) + "\t" + l.query + "\n";
    queries_ = dir_.Write("queries.txt", file);
    auto w = RunProgram(Args({"-t", "write", "-f", dump_, "-n", "100", "-c", "2"}));
    ASSERT_EQ(w.exitCode, 0) << w.err;
  }
  std::vector<std::string> Args(std::vector<std::string> extra) {
    std::vector<std::string> argv = {SEARCHBENCH_BIN, "-a", server_.Addr(), "-e", "redisearch"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }

  fixture::RedisServer server_{{.referenceServer = SEARCHBENCH_SERVER_BIN}};
  fixture::TempDir dir_;
  std::string dump_, queries_;
};

// Closed loop and at a rate, with and without a results file.
TEST_F(CategorizedRun, CategoryTableFollowsAndResultsHoldItsFigures) {
  constexpr long long kSearches = 700;  // lines 0-3 take 88 searches, 4-7 take 87
  auto searchesOf = [](const Category& c) {
    long long n = 0;
    for (std::size_t line : c.lines) n += line < 4 ? 88 : 87;
    return n;
  };
  for (const std::vector<std::string>& pace :
       {std::vector<std::string>{}, std::vector<std::string>{"-rate", "3000"}}) {
    for (bool results : {true, false}) {
      SCOPED_TRACE(testing::Message()
                   << (pace.empty() ? "closed loop" : "rated") << (results ? ", results" : ""));
      const std::string path = dir_.Path("run.json");
      std::vector<std::string> extra = {
          "-t", "search", "-queries", queries_, "-n", std::to_string(kSearches), "-c", "3"};
      extra.insert(extra.end(), pace.begin(), pace.end());
      if (results) extra.insert(extra.end(), {"-results", path});
      auto s = RunProgram(Args(extra));
      ASSERT_EQ(s.exitCode, 0) << s.err;
      EXPECT_NE(s.err.find("1 of 8 queries matched no document"), std::string::npos) << s.err;

      // The run's table as ever, then one row per category (at a rate, the
      // response times of each, then the service times of each).
      const auto tables = Tables(s.out);
      ASSERT_EQ(tables.size(), 2u) << s.out;
      const std::size_t columns = pace.empty() ? 1 : 2;
      std::vector<std::string> runRows = {"search"}, categoryRows;
      if (columns == 2) runRows.push_back("search-service");
      for (std::size_t c = 0; c < columns; ++c)
        for (const Category& k : kCategories)
          categoryRows.push_back(k.name + (c == 0 ? "" : "-service"));
      EXPECT_EQ(tables[0], runRows);
      EXPECT_EQ(tables[1], categoryRows);
      const auto rows = fixture::ParseTables(s.out);
      ASSERT_EQ(rows.size(), runRows.size() + categoryRows.size());
      for (std::size_t c = 0; c < columns; ++c) {
        long long sum = 0;
        for (std::size_t g = 0; g < kCategories.size(); ++g) {
          const fixture::TableRow& row = rows[columns + c * kCategories.size() + g];
          EXPECT_EQ(row.Samples(), searchesOf(kCategories[g])) << row.Action();
          EXPECT_EQ(row.cells.at(2), rows[c].cells.at(2)) << row.Action();  // the run's Time(s)
          sum += row.Samples();
        }
        EXPECT_EQ(sum, rows[c].Samples());
        EXPECT_EQ(sum, kSearches);
      }
      if (!results) continue;

      const auto check =
          RunProgram({"/usr/bin/python3", SEARCHBENCH_VALIDATOR, SEARCHBENCH_SCHEMA, path});
      EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
      const json doc = json::parse(ReadFile(path));
      ASSERT_EQ(doc["runs"].size(), columns);
      for (std::size_t c = 0; c < columns; ++c) {
        const json& run = doc["runs"][c];
        ASSERT_TRUE(run.contains("categories")) << run["action"];
        const json& cats = run["categories"];
        ASSERT_EQ(cats.size(), kCategories.size());
        for (std::size_t g = 0; g < kCategories.size(); ++g) {
          const fixture::TableRow& row = rows[columns + c * kCategories.size() + g];
          SCOPED_TRACE(row.Action());
          EXPECT_EQ(cats[g]["name"], kCategories[g].name);
          EXPECT_EQ(cats[g]["samples"].get<long long>(), row.Samples());
          EXPECT_EQ(DurationText(cats[g]["p50"].get<std::int64_t>()), row.cells.at(5));
          EXPECT_EQ(DurationText(cats[g]["p99"].get<std::int64_t>()), row.cells.at(8));
          EXPECT_EQ(DurationText(cats[g]["max"].get<std::int64_t>()), row.cells.at(10));
          std::uint64_t inHistogram = 0;
          for (const json& bin : cats[g]["histogram_us"])
            inHistogram += bin[1].get<std::uint64_t>();
          EXPECT_EQ(static_cast<long long>(inHistogram), row.Samples());
          EXPECT_EQ(cats[g]["matched"], kCategories[g].median);
        }
        const json& qs = run["queries"];
        ASSERT_EQ(qs.size(), std::size(kLines));
        for (std::size_t k = 0; k < std::size(kLines); ++k) {
          EXPECT_EQ(qs[k]["text"], kLines[k].query);
          EXPECT_EQ(qs[k]["category"], kLines[k].category);
          EXPECT_EQ(qs[k]["matched"], kLines[k].total) << kLines[k].query;
        }
      }
    }
  }
}

// A read-write run: the write table, then the search side's, then the
// categories', right after it.
TEST_F(CategorizedRun, ReadWriteRunPrintsTheCategoriesAfterTheSearchTable) {
  auto r = RunProgram(
      Args({"-t", "readwrite", "-f", dump_, "-queries", queries_, "-d", "1", "-c", "2"}));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Whichever side ended first printed first.
  const auto tables = Tables(r.out);
  const std::vector<std::string> search = {"search"}, write = {"write"};
  std::vector<std::string> categories;
  for (const Category& k : kCategories) categories.push_back(k.name);
  const bool searchFirst = !tables.empty() && tables[0] == search;
  const std::vector<std::vector<std::string>> want =
      searchFirst ? std::vector{search, categories, write} : std::vector{write, search, categories};
  EXPECT_EQ(tables, want) << r.out;
  // The samples of the categories add up to the search side's.
  long long searches = 0, sum = 0;
  for (const auto& row : fixture::ParseTables(r.out)) {
    if (row.Action() == "search") searches = row.Samples();
    if (row.Action() != "search" && row.Action() != "write") sum += row.Samples();
  }
  EXPECT_GT(searches, 0);
  EXPECT_EQ(sum, searches);
}

}  // namespace

}  // namespace searchbench
