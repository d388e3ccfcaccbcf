// table.h: renders a header row and data rows as a boxed text table.
//
//   std::string t = sbtable::Render({"Action", "Samples"},
//                                   {{sbtable::Cell::Text("search"),
//                                     sbtable::Cell::Number("100000")}});
//   // +--------+---------+
//   // | ACTION | SAMPLES |
//   // +--------+---------+
//   // | search |  100000 |
//   // +--------+---------+
//
// The look: each column is as wide as its widest text, counted in characters
// (UTF-8 code points, each taken as one column wide, so "512µs" is 5). Number
// columns, those whose cell in the first data row is a number, are
// right-aligned in every row, the header's included; the others are
// left-aligned. Header texts are shown with their ASCII letters upper-cased.
// Three identical border lines frame the header and the data; lines are
// joined by "\n" and the last one has no line feed after it. With no data
// rows the table ends after the border below the header.
//
// Pure functions of their arguments; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace sbtable {

// One data cell: its text and whether it holds a number.
struct Cell {
  std::string text;
  bool number = false;

  static Cell Text(std::string s) { return Cell{std::move(s), false}; }
  static Cell Number(std::string s) { return Cell{std::move(s), true}; }
};

// The whole table as one text. A row shorter than the widest row or the
// header is filled with empty cells.
std::string Render(const std::vector<std::string>& header,
                   const std::vector<std::vector<Cell>>& rows);

// The number of characters in UTF-8 text s: every byte but the continuation
// bytes (10xxxxxx) starts one.
std::size_t DisplayWidth(std::string_view s);

}  // namespace sbtable
