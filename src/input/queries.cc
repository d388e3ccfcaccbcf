/*
 * Turns a query file's text into a QuerySet. LoadQueries reads the whole file into memory and
 * passes it to ParseQueries, which checks the first line for the categorized header. Without the
 * header, SplitQueries takes each non-empty line as a query. With it, each later line is split at
 * its first tab, and categories are numbered as they first appear.
 */
#include "input/queries.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <utility>

#include "base/files.h"

namespace searchbench {

namespace {

}  // namespace

QuerySet::QuerySet(std::vector<std::string> queries) : QuerySet(std::move(queries), {}, {}) {}

QuerySet::QuerySet(std::vector<std::string> queries, std::vector<std::string> categories,
                   std::vector<std::uint32_t> categoryOf)
    : queries_(std::move(queries)),
      categories_(std::move(categories)),
      categoryOf_(std::move(categoryOf)),
      matched_(new std::atomic<std::int64_t>[queries_.empty() ? 1 : queries_.size()]) {
  // matched_ has at least one slot even when there are no queries, and this loop marks that same
  // count as unknown before any Record can compare against it.
  for (std::size_t i = 0; i < std::max<std::size_t>(queries_.size(), 1); ++i)
    matched_[i].store(kUnknown, std::memory_order_relaxed);
}

std::vector<std::string> SplitQueries(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // When no line feed is left, the rest of the text is the last line and text becomes empty,
    // which ends the loop: "a\nb" gives "a", then "b".
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) out.emplace_back(line);
  }
  return out;
}

Result<std::unique_ptr<QuerySet>> ParseQueries(std::string_view text, const std::string& name) {
  // The first line, without its line feed and one CR before it.
  auto firstLine = [](std::string_view t) {
    std::string_view line = t.substr(0, t.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  };
  // One CR is dropped before comparing, so a header ending in CRLF still counts;
  // "#searchbench-queries 2" is a plain file, with its header as its first query.
  if (firstLine(text) != kCategorizedHeader)
    return {std::make_unique<QuerySet>(SplitQueries(text)), {}};

  std::vector<std::string> queries, categories;
  std::vector<std::uint32_t> categoryOf;
  std::map<std::string, std::uint32_t, std::less<>> numbers;  // category -> its number
  std::size_t lineNo = 1;
  std::size_t at = text.find('\n');
  // lineNo also counts skipped empty lines, so errors name the file's own line. A line feed as the
  // last byte adds no line, and a header with nothing after it gives no queries.
  while (at != std::string_view::npos && at + 1 < text.size()) {
    text.remove_prefix(at + 1);
    ++lineNo;
    at = text.find('\n');
    std::string_view line = text.substr(0, at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    auto refuse = [&](const char* what) -> Result<std::unique_ptr<QuerySet>> {
      return {nullptr, Status::Error(name + ":" + std::to_string(lineNo) + ": " + what)};
    };
    const std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos) return refuse("no tab between the category and the query");
    if (tab == 0) return refuse("no category before the tab");
    if (tab + 1 == line.size()) return refuse("no query after the tab");
    const std::string_view category = line.substr(0, tab);
    auto it = numbers.find(category);
    if (it == numbers.end()) {
      // A new category gets the next number: term-high, phrase, term-high gives 0, 1, 0.
      it = numbers.emplace(std::string(category), static_cast<std::uint32_t>(categories.size()))
               .first;
      categories.emplace_back(category);
    }
    categoryOf.push_back(it->second);
    queries.emplace_back(line.substr(tab + 1));
  }
  return {
      std::make_unique<QuerySet>(std::move(queries), std::move(categories), std::move(categoryOf)),
      {}};
}

Result<std::unique_ptr<QuerySet>> LoadQueries(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {nullptr, Status::Error("open " + path + ": " + ErrnoText(errno))};
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved first, since close may change it.
      const int err = errno;
      ::close(fd);
      return {nullptr, Status::Error("read " + path + ": " + ErrnoText(err))};
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ParseQueries(text, path);
}

}  // namespace searchbench
