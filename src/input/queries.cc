#include "input/queries.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/files.h"

namespace searchbench {

namespace {

}  // namespace

QuerySet::QuerySet(std::vector<std::string> queries)
    : queries_(std::move(queries)),
      matched_(new std::atomic<std::int64_t>[queries_.empty() ? 1 : queries_.size()]) {
  for (std::size_t i = 0; i < std::max<std::size_t>(queries_.size(), 1); ++i)
    matched_[i].store(kUnknown, std::memory_order_relaxed);
}

std::vector<std::string> SplitQueries(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) out.emplace_back(line);
  }
  return out;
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
      const int err = errno;
      ::close(fd);
      return {nullptr, Status::Error("read " + path + ": " + ErrnoText(err))};
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return {std::make_unique<QuerySet>(SplitQueries(text)), {}};
}

}  // namespace searchbench
