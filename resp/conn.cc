// Connecting, encoding requests and reading replies from a socket.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>

#include "resp.h"

namespace resp {
namespace {

constexpr auto kConnectLimit = std::chrono::seconds(30);
constexpr int kKeepAliveSeconds = 5 * 60;
constexpr std::size_t kReadChunk = 16384;

std::string SysError(std::string_view op, const std::string& addr, int errnum) {
  std::string text(op);
  text += ' ';
  text += addr;
  text += ": ";
  text += std::strerror(errnum);
  return text;
}

// Finishes a non-blocking connect by the deadline; 0 or an errno value.
int AwaitConnect(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return ETIMEDOUT;
    pollfd p{fd, POLLOUT, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return ETIMEDOUT;
    int soErr = 0;
    socklen_t len = sizeof soErr;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) < 0) return errno;
    return soErr;
  }
}

// Blocking mode, no Nagle delay, keep-alive probes every 5 minutes.
int Tune(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) return errno;
  const int one = 1, period = kKeepAliveSeconds;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) < 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) < 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period) < 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period) < 0)
    return errno;
  return 0;
}

}  // namespace

bool InvalidPort(std::string_view addr) {
  const std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == addr.size()) return false;
  std::uint32_t value = 0;
  for (const char ch : addr.substr(colon + 1)) {
    if (ch < '0' || ch > '9') return true;
    value = value * 10 + static_cast<std::uint32_t>(ch - '0');
    if (value > 65535) return true;
  }
  return value == 0;
}

ConnectResult Connect(const std::string& addr) {
  const auto deadline = std::chrono::steady_clock::now() + kConnectLimit;
  auto fail = [&](std::string why) {
    return ConnectResult{nullptr, Error::Make("connect " + addr + ": " + why)};
  };
  const std::size_t colon = addr.rfind(':');
  if (colon == std::string::npos || colon + 1 == addr.size())
    return fail("missing port in address");
  if (InvalidPort(addr)) return fail("invalid port");
  std::string host = addr.substr(0, colon);
  const std::string port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) return fail(rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc));

  int lastErr = ECONNREFUSED;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    int fd =
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      lastErr = errno;
      continue;
    }
    int err = 0;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) < 0)
      err = errno == EINPROGRESS ? AwaitConnect(fd, deadline) : errno;
    if (err == 0) err = Tune(fd);
    if (err == 0) {
      ::freeaddrinfo(found);
      return ConnectResult{std::unique_ptr<Conn>(new Conn(fd, addr)), {}};
    }
    ::close(fd);
    lastErr = err;
    if (err == ETIMEDOUT) break;  // the time is up for every address
  }
  ::freeaddrinfo(found);
  return fail(std::strerror(lastErr));
}

Conn::Conn(int fd, std::string addr) : fd_(fd), addr_(std::move(addr)) {}

Conn::~Conn() {
  if (fd_ >= 0) ::close(fd_);
}

void Conn::Close() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  broken_ = Error::Make(std::string(kPrefix) + "connection closed");
}

Error Conn::Break(Error err) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  broken_ = err;
  return err;
}

// Sends bytes whole; a peer that has gone away is an error, not a SIGPIPE.
static int SendAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return 0;
}

Error Conn::Flush() {
  if (wlen_ == 0) return {};
  int err = SendAll(fd_, wbuf_, wlen_);
  wlen_ = 0;
  if (err != 0) return Error::Make(SysError("write", addr_, err));
  return {};
}

// Adds bytes to the write buffer, sending it each time it fills. A piece
// larger than an empty buffer goes out directly.
Error Conn::Append(std::string_view bytes) {
  while (bytes.size() > sizeof wbuf_ - wlen_) {
    if (wlen_ == 0) {
      int err = SendAll(fd_, bytes.data(), bytes.size());
      if (err != 0) return Error::Make(SysError("write", addr_, err));
      return {};
    }
    std::size_t n = sizeof wbuf_ - wlen_;
    std::memcpy(wbuf_ + wlen_, bytes.data(), n);
    wlen_ += n;
    bytes.remove_prefix(n);
    if (Error err = Flush(); !err.Ok()) return err;
  }
  std::memcpy(wbuf_ + wlen_, bytes.data(), bytes.size());
  wlen_ += bytes.size();
  return {};
}

Response Conn::Do(std::string_view cmd, std::span<const std::string_view> args, ReadMode mode) {
  if (fd_ < 0) return {reply_, broken_};
  wlen_ = 0;
  char num[24];
  auto header = [&](char type, std::size_t n) {
    num[0] = type;
    char* end = std::to_chars(num + 1, num + sizeof num - 2, n).ptr;
    *end++ = '\r';
    *end++ = '\n';
    return Append(std::string_view(num, static_cast<std::size_t>(end - num)));
  };
  auto bulk = [&](std::string_view s) {
    if (Error err = header('$', s.size()); !err.Ok()) return err;
    if (Error err = Append(s); !err.Ok()) return err;
    return Append("\r\n");
  };
  Error err = header('*', args.size() + 1);
  if (err.Ok()) err = bulk(cmd);
  for (std::size_t i = 0; err.Ok() && i < args.size(); ++i) err = bulk(args[i]);
  if (err.Ok()) err = Flush();
  if (!err.Ok()) return {reply_, Break(std::move(err))};

  for (;;) {
    switch (reader_.Next(reply_, mode)) {
      case Reader::Progress::kReply:
        if (reply_.kind == Kind::kError) return {reply_, Error::Make(reply_.str)};
        return {reply_, {}};
      case Reader::Progress::kFault:
        return {reply_, Break(reader_.Fault())};
      case Reader::Progress::kMore:
        break;
    }
    std::span<char> space = reader_.Space(kReadChunk);
    ssize_t n = ::recv(fd_, space.data(), space.size(), 0);
    if (n > 0) {
      reader_.Commit(static_cast<std::size_t>(n));
    } else if (n == 0) {
      return {reply_, Break(Error::Make("read " + addr_ + ": connection closed by server"))};
    } else if (errno != EINTR) {
      return {reply_, Break(Error::Make(SysError("read", addr_, errno)))};
    }
  }
}

}  // namespace resp
