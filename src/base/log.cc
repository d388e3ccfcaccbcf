#include "base/log.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace searchbench {

std::string FormatLogLine(std::string_view message, const std::tm& local) {
  char prefix[32];
  int n =
      std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                    local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string line;
  line.reserve(static_cast<size_t>(n) + message.size() + 1);
  line.append(prefix, static_cast<size_t>(n));
  line.append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  return line;
}

namespace {

// The status line's state is the process's own: one terminal, one line.
struct StatusLine {
  std::mutex mu;
  bool shown = false;  // a line is on the terminal now
};
StatusLine& statusLine() {
  static StatusLine s;
  return s;
}
constexpr std::string_view kErase = "\r\x1b[K";

// Writes bytes to fd with the status line erased first, in one write when
// both go to standard error.
Status writeErasing(int fd, std::string_view bytes) {
  if (!StderrIsTerminal()) return WriteOut(fd, bytes);
  StatusLine& s = statusLine();
  std::lock_guard lock(s.mu);
  Status written;
  if (s.shown && fd == STDERR_FILENO) {
    std::string out(kErase);
    out.append(bytes);
    written = WriteOut(fd, out);
  } else {
    if (s.shown) WriteAll(STDERR_FILENO, kErase);
    written = WriteOut(fd, bytes);
  }
  s.shown = false;
  return written;
}

// The first `columns` - 1 characters of text (UTF-8 sequences counted as
// one), so the line never wraps and "\r" returns to its start.
std::string_view cutToWidth(std::string_view text) {
  winsize ws{};
  const int columns =
      ::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1 ? ws.ws_col : 80;
  int left = columns - 1;
  std::size_t i = 0;
  while (i < text.size()) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && left-- == 0) break;
    ++i;
  }
  return text.substr(0, i);
}

}  // namespace

void Log(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  (void)writeErasing(STDERR_FILENO, FormatLogLine(message, local));
}

Status WriteOver(int fd, std::string_view bytes) { return writeErasing(fd, bytes); }

void SetStatusLine(std::string_view text) {
  if (!StderrIsTerminal()) return;
  StatusLine& s = statusLine();
  std::string out = "\r";
  out.append(cutToWidth(text));
  out.append("\x1b[K");
  std::lock_guard lock(s.mu);
  WriteAll(STDERR_FILENO, out);
  s.shown = true;
}

void ClearStatusLine() {
  if (!StderrIsTerminal()) return;
  StatusLine& s = statusLine();
  std::lock_guard lock(s.mu);
  if (s.shown) WriteAll(STDERR_FILENO, kErase);
  s.shown = false;
}

bool StderrIsTerminal() {
  static const bool tty = ::isatty(STDERR_FILENO) == 1;
  return tty;
}

void Fatal(const Status& err) {
  static std::atomic<bool> ending{false};
  if (ending.exchange(true)) {
    for (;;) ::pause();
  }
  Log(err.Ok() ? std::string_view("fatal error") : std::string_view(err.Text()));
  std::_Exit(2);
}

void OpenStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // open takes the lowest free number: fd itself, since those below are open.
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened < 0) Fatal(Status::Error("open /dev/null: " + ErrnoText(errno)));
  }
}

}  // namespace searchbench
