/*
 * Renders a boxed text table. Render sizes each column from the upper-cased header and every row's
 * cells, counted in UTF-8 characters, and takes each column's alignment from the first data row.
 * It then emits a border, the header, a border, the data rows and a closing border. appendAligned
 * trims the side that will be padded before padding each text to its column width.
 */
#include "table/table.h"

#include <algorithm>

namespace sbtable {
namespace {

std::string upperAscii(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Appends text padded with spaces to width characters: on the left when
// right is set, else on the right. The side that gets the padding first loses
// its own spaces.
void appendAligned(std::string* out, std::string_view text, std::size_t width, bool right) {
  if (right) {
    // find_first_not_of returns npos for all-space text; the min turns that into removing the
    // whole text.
    text.remove_prefix(std::min(text.find_first_not_of(' '), text.size()));
  } else {
    const std::size_t last = text.find_last_not_of(' ');
    text = text.substr(0, last == std::string_view::npos ? 0 : last + 1);
  }
  const std::size_t w = DisplayWidth(text);
  const std::size_t pad = width > w ? width - w : 0;
  if (right) out->append(pad, ' ');
  out->append(text);
  if (!right) out->append(pad, ' ');
}

}  // namespace

std::size_t DisplayWidth(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string Render(const std::vector<std::string>& header,
                   const std::vector<std::vector<Cell>>& rows) {
  std::size_t cols = header.size();
  // A row wider than the header widens the table; the extra header cells stay empty.
  for (const auto& row : rows) cols = std::max(cols, row.size());

  std::vector<std::string> heads(cols);
  for (std::size_t c = 0; c < header.size(); ++c) heads[c] = upperAscii(header[c]);

  std::vector<std::size_t> width(cols, 0);
  std::vector<bool> right(cols, false);
  for (std::size_t c = 0; c < cols; ++c) {
    width[c] = DisplayWidth(heads[c]);
    for (const auto& row : rows)
      if (c < row.size()) width[c] = std::max(width[c], DisplayWidth(row[c].text));
    // Only the first row decides alignment; with no rows every column, header included, is
    // left-aligned.
    right[c] = !rows.empty() && c < rows[0].size() && rows[0][c].number;
  }

  std::string border = "+";
  for (std::size_t w : width) {
    border.append(w + 2, '-');
    border.push_back('+');
  }

  auto appendLine = [&](std::string* out, auto&& textOf) {
    out->push_back('|');
    for (std::size_t c = 0; c < cols; ++c) {
      out->push_back(' ');
      appendAligned(out, textOf(c), width[c], right[c]);
      out->append(" |");
    }
  };

  std::string out = border;
  out.push_back('\n');
  appendLine(&out, [&](std::size_t c) -> std::string_view { return heads[c]; });
  out.push_back('\n');
  out.append(border);
  // With no rows the table ends at the header's lower border, so no third border is added.
  if (rows.empty()) return out;
  for (const auto& row : rows) {
    out.push_back('\n');
    appendLine(&out, [&](std::size_t c) -> std::string_view {
      return c < row.size() ? std::string_view(row[c].text) : std::string_view();
    });
  }
  out.push_back('\n');
  out.append(border);
  return out;
}

}  // namespace sbtable
