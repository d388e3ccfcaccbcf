/*
 * Checks Render against whole expected tables: the results table, a row narrower than its headers,
 * a multi-byte cell, trimming and short rows, and a header with no rows. Each case compares the
 * full string, including the borders and the missing final line feed.
 */
#include "table/table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using sbtable::Cell;

namespace {

// The thirteen column names of a results table, in the order that resultRow's cells follow.
const std::vector<std::string> kHeader = {"Action", "Samples", "Time(s)", "qps", "Avg",
                                          "p50",    "p75",     "p95",     "p99", "p999",
                                          "Max",    "Min",     "Range"};

std::vector<Cell> resultRow(std::vector<std::string> texts) {
  std::vector<Cell> row;
  for (std::size_t i = 0; i < texts.size(); ++i)
    row.push_back(i == 0 || i == 2 || i == 3 ? Cell::Text(texts[i]) : Cell::Number(texts[i]));
  return row;
}

}  // namespace

TEST(Render, ResultTableExample) {
  const std::string want =
      // clang-format off
      "+--------+---------+---------+---------+------------+-------+-------+-------+---------+--------+----------+-------+----------+\n"
      "| ACTION | SAMPLES | TIME(S) | QPS     |        AVG |   P50 |   P75 |   P95 |     P99 |   P999 |      MAX |   MIN |    RANGE |\n"
      "+--------+---------+---------+---------+------------+-------+-------+-------+---------+--------+----------+-------+----------+\n"
      "| search |  100000 | 12.35   | 8097.17 | 3.699123ms | 3.2ms | 4.1ms | 6.5ms | 9.876ms | 15.2ms | 45.678ms | 512µs | 45.166ms |\n"
      "+--------+---------+---------+---------+------------+-------+-------+-------+---------+--------+----------+-------+----------+";
  // clang-format on
  EXPECT_EQ(sbtable::Render(kHeader, {resultRow({"search", "100000", "12.35", "8097.17",
                                                 "3.699123ms", "3.2ms", "4.1ms", "6.5ms", "9.876ms",
                                                 "15.2ms", "45.678ms", "512µs", "45.166ms"})}),
            want);
}

TEST(Render, NarrowCellsTakeHeaderWidth) {
  // Every cell here is narrower than its header, so each column takes its header's width; "0" pads
  // to the 7 of SAMPLES.
  const std::string want =
      // clang-format off
      "+--------+---------+---------+------+-----+-----+-----+-----+-----+------+-----+-----+-------+\n"
      "| ACTION | SAMPLES | TIME(S) | QPS  | AVG | P50 | P75 | P95 | P99 | P999 | MAX | MIN | RANGE |\n"
      "+--------+---------+---------+------+-----+-----+-----+-----+-----+------+-----+-----+-------+\n"
      "| write  |       0 | 0.00    | 0.00 |  0s |  0s |  0s |  0s |  0s |   0s |  0s |  0s |    0s |\n"
      "+--------+---------+---------+------+-----+-----+-----+-----+-----+------+-----+-----+-------+";
  // clang-format on
  EXPECT_EQ(sbtable::Render(kHeader, {resultRow({"write", "0", "0.00", "0.00", "0s", "0s", "0s",
                                                 "0s", "0s", "0s", "0s", "0s", "0s"})}),
            want);
}

// The cell is 12 characters but 13 bytes; a byte count would make the border one dash longer.
TEST(Render, WidthCountsCharactersNotBytes) {
  EXPECT_EQ(sbtable::DisplayWidth("512µs"), 5u);
  EXPECT_EQ(sbtable::DisplayWidth(""), 0u);
  // A wide multi-byte cell sets the width; the header is padded in characters.
  EXPECT_EQ(sbtable::Render({"Max"}, {{Cell::Number("1m2.500001µs")}}),
            "+--------------+\n"
            "|          MAX |\n"
            "+--------------+\n"
            "| 1m2.500001µs |\n"
            "+--------------+");
}

TEST(Render, TrimsThePaddedSideAndFillsShortRows) {
  // Widths count the untrimmed texts (3 each), but when printed x loses its trailing spaces and 7
  // its leading ones before both are padded back to 3. Column c, absent from the row, prints empty
  // at its header's width.
  EXPECT_EQ(sbtable::Render({"a", "b", "c"}, {{Cell::Text("x  "), Cell::Number("  7")}}),
            "+-----+-----+---+\n"
            "| A   |   B | C |\n"
            "+-----+-----+---+\n"
            "| x   |   7 |   |\n"
            "+-----+-----+---+");
}

// With no rows the header is left-aligned and framed by only two borders.
TEST(Render, HeaderOnly) { EXPECT_EQ(sbtable::Render({"p99"}, {}), "+-----+\n| P99 |\n+-----+"); }
