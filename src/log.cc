#include "log.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

std::string FormatLogLine(std::string_view message, const std::tm& local) {
  char prefix[32];
  int n = std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ",
                        local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                        local.tm_hour, local.tm_min, local.tm_sec);
  std::string line;
  line.reserve(static_cast<size_t>(n) + message.size() + 1);
  line.append(prefix, static_cast<size_t>(n));
  line.append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  return line;
}

void Log(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  WriteAll(STDERR_FILENO, FormatLogLine(message, local));
}

// When workers fail together (a server that dies fails every connection at
// once), the first failure is the one reported: later callers wait for the
// process to end instead of adding lines of their own.
void Fatal(const Status& err) {
  static std::atomic<bool> ending{false};
  if (ending.exchange(true)) {
    for (;;) ::pause();
  }
  Log(err.Ok() ? std::string_view("fatal error") : std::string_view(err.Text()));
  std::_Exit(2);
}

Status WriteOut(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Status::Error(std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

void WriteAll(int fd, std::string_view bytes) { (void)WriteOut(fd, bytes); }

void OpenStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // open takes the lowest free number: fd itself, since those below are open.
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened < 0) Fatal(Status::Error(std::string("open /dev/null: ") + std::strerror(errno)));
  }
}
