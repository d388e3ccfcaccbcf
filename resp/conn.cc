// Connecting, encoding requests and reading replies from a socket.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>

#include "base/files.h"
#include "resp/resp.h"
#include "resp/tls.h"
#include "resp/tlsio.h"

namespace resp {
namespace {

// One deadline per Connect call, shared by every resolved address and the TLS handshake, so trying
// many addresses never takes longer than this.
constexpr auto kConnectLimit = std::chrono::seconds(30);
// Used both as the idle time before the first keep-alive probe and as the gap between probes.
constexpr int kKeepAliveSeconds = 5 * 60;
// The least free space asked of the reader before each read; the reader may hand back more.
constexpr std::size_t kReadChunk = 16384;

std::string SysError(std::string_view op, const std::string& addr, int errnum) {
  std::string text(op);
  text += ' ';
  text += addr;
  text += ": ";
  text += searchbench::ErrnoText(errnum);
  return text;
}

// Finishes a non-blocking connect by the deadline; 0 or an errno value.
int AwaitConnect(int fd, std::chrono::steady_clock::time_point deadline) {
  // Loops only when poll is interrupted by a signal; the time left is recomputed each pass, so
  // retries never run past the deadline.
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
    // A writable socket means the connect attempt has ended; SO_ERROR holds its outcome, 0 when it
    // succeeded.
    int soErr = 0;
    socklen_t len = sizeof soErr;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) < 0) return errno;
    return soErr;
  }
}

// No Nagle delay, keep-alive probes every 5 minutes.
int Tune(int fd) {
  const int one = 1, period = kKeepAliveSeconds;
  // Stops at the first option that fails and returns its errno; the options after it are not set.
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) < 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) < 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period) < 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period) < 0)
    return errno;
  return 0;
}

// Sockets are opened non-blocking for the timed connect; clearing the flag lets later send and
// recv block.
int SetBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) return errno;
  return 0;
}

// A TLS port drops a plain client at its first request. When a plain
// connection ends before its first reply, a TLS hello on a new connection
// (answered within this time) tells whether that was the reason.
constexpr auto kTlsProbeLimit = std::chrono::seconds(2);
constexpr std::string_view kNeedsTls = " (this port speaks TLS: a TLS connection is needed)";

// "host:port" or "[v6addr]:port" in two; false when there is no port.
bool SplitAddr(const std::string& addr, std::string* host, std::string* port) {
  // rfind keeps the colons of a bracketed v6 address in the host: "[::1]:6379" gives "[::1]" and
  // "6379", and the brackets are then removed.
  const std::size_t colon = addr.rfind(':');
  if (colon == std::string::npos || colon + 1 == addr.size()) return false;
  *host = addr.substr(0, colon);
  *port = addr.substr(colon + 1);
  if (host->size() >= 2 && host->front() == '[' && host->back() == ']')
    *host = host->substr(1, host->size() - 2);
  return true;
}

// AI_NUMERICSERV accepts only a numeric port. An empty host passes nullptr to getaddrinfo. On
// failure this returns nullptr with the getaddrinfo code in rc; the caller frees a returned list.
addrinfo* Resolve(const std::string& host, const std::string& port, int* rc) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  *rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
  return *rc == 0 ? found : nullptr;
}

// The socket may be reset already, so the address is looked up again.
bool SpeaksTls(const std::string& addr) {
  std::string host, port;
  int rc = 0;
  // Only the first resolved address is probed.
  addrinfo* found = SplitAddr(addr, &host, &port) ? Resolve(host, port, &rc) : nullptr;
  if (found == nullptr) return false;
  sockaddr_storage peer{};
  // The address is copied because the list is freed before the probe runs.
  std::memcpy(&peer, found->ai_addr, std::min<std::size_t>(found->ai_addrlen, sizeof peer));
  ::freeaddrinfo(found);
  return tlsio::SpeaksTls(peer, std::chrono::steady_clock::now() + kTlsProbeLimit);
}

}  // namespace

// Returns false when there is no port at all, so Connect reports the missing port instead. Returns
// true for any non-digit, including a sign or a space. Stops once the value passes 65535, so long
// strings cannot overflow. For example, "105285" is rejected at its sixth digit. "065535" is
// accepted, and "0" and "00" are rejected.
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

ConnectResult Connect(const Endpoint& endpoint) {
  const std::string& addr = endpoint.addr;
  const auto deadline = std::chrono::steady_clock::now() + kConnectLimit;
  auto fail = [&](std::string why) {
    return ConnectResult{nullptr, Status::Error("connect " + addr + ": " + why)};
  };
  std::string host, port;
  if (!SplitAddr(addr, &host, &port)) return fail("missing port in address");
  if (InvalidPort(addr)) return fail("invalid port");
  int rc = 0;
  addrinfo* found = Resolve(host, port, &rc);
  // EAI_SYSTEM means the reason is in errno rather than in the getaddrinfo code.
  if (found == nullptr) return fail(rc == EAI_SYSTEM ? searchbench::ErrnoText(errno) : ::gai_strerror(rc));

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
    ssl_st* ssl = nullptr;
    if (err == 0 && endpoint.tls != nullptr) {
      // A failed handshake is the server's answer; no other address is tried.
      tlsio::Started tls = tlsio::Handshake(*endpoint.tls, fd, host, deadline);
      if (tls.ssl == nullptr) {
        ::close(fd);
        ::freeaddrinfo(found);
        return fail(std::move(tls.error));
      }
      ssl = tls.ssl;
    }
    // Blocking mode is set only after the handshake, which runs under the deadline.
    if (err == 0) err = SetBlocking(fd);
    if (err == 0) {
      ::freeaddrinfo(found);
      // The Conn takes ownership of both the descriptor and the TLS session.
      return ConnectResult{std::unique_ptr<Conn>(new Conn(fd, ssl, endpoint.tls, addr)), {}};
    }
    // ssl is nullptr unless a handshake succeeded. The socket is closed and the next address is
    // tried.
    tlsio::Free(ssl);
    ::close(fd);
    lastErr = err;
    if (err == ETIMEDOUT) break;  // the time is up for every address
  }
  ::freeaddrinfo(found);
  return fail(searchbench::ErrnoText(lastErr));
}

// Holding the shared context keeps it alive for as long as the session uses it.
Conn::Conn(int fd, ssl_st* ssl, std::shared_ptr<const TlsContext> tls, std::string addr)
    : fd_(fd), ssl_(ssl), tls_(std::move(tls)), addr_(std::move(addr)) {}

Conn::~Conn() { Shut(); }

// Frees the TLS session (sending nothing) and closes the socket.
void Conn::Shut() {
  // The descriptor is closed under fdMu_, so a ShutDown from another thread never acts on a
  // descriptor that has been closed.
  tlsio::Free(ssl_);
  ssl_ = nullptr;
  std::lock_guard hold(fdMu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// This does not close the descriptor. It makes a read blocked in Do return, and Do then breaks the
// connection; Shut closes the descriptor later.
void Conn::ShutDown() {
  std::lock_guard hold(fdMu_);
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

// On a connection that is already shut, this leaves the earlier Break error in place.
void Conn::Close() {
  if (fd_ < 0) return;
  Shut();
  broken_ = Status::Error(std::string(kPrefix) + "connection closed");
}

// The stored error is what every later Do returns, once fd_ is -1, without contacting the server.
Status Conn::Break(Status err) {
  Shut();
  broken_ = err;
  return err;
}

// Sends bytes whole; a peer that has gone away is an error, not a SIGPIPE.
static int SendAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    // send may write only part of the bytes, so the loop advances past what was sent. MSG_NOSIGNAL
    // turns a gone peer into EPIPE.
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

Status Conn::SendTls(const char* p, std::size_t n) {
  std::string why = tlsio::Write(ssl_, p, n);
  if (!why.empty()) return Status::Error("write " + addr_ + ": " + why);
  return {};
}

// Small enough to be inlined: the plain path costs what it did before TLS.
inline Status Conn::Send(const char* p, std::size_t n) {
  if (ssl_ != nullptr) return SendTls(p, n);
  int err = SendAll(fd_, p, n);
  if (err != 0) return Status::Error(SysError("write", addr_, err));
  return {};
}

// The buffer is emptied even when sending fails; the caller breaks the connection then.
Status Conn::Flush() {
  if (wlen_ == 0) return {};
  Status err = Send(wbuf_, wlen_);
  wlen_ = 0;
  return err;
}

// Adds bytes to the write buffer, sending it each time it fills. A piece
// larger than an empty buffer goes out directly.
Status Conn::Append(std::string_view bytes) {
  // A piece that does not fit tops up the buffer, which is then flushed. Once the buffer is empty,
  // whatever still does not fit is sent directly without being copied.
  while (bytes.size() > sizeof wbuf_ - wlen_) {
    if (wlen_ == 0) return Send(bytes.data(), bytes.size());
    std::size_t n = sizeof wbuf_ - wlen_;
    std::memcpy(wbuf_ + wlen_, bytes.data(), n);
    wlen_ += n;
    bytes.remove_prefix(n);
    if (Status err = Flush(); !err.Ok()) return err;
  }
  std::memcpy(wbuf_ + wlen_, bytes.data(), bytes.size());
  wlen_ += bytes.size();
  return {};
}

Response Conn::Do(std::string_view cmd, std::span<const std::string_view> args, ReadMode mode) {
  if (fd_ < 0) return {reply_, broken_};
  // Each request starts from an empty write buffer.
  wlen_ = 0;
  // This holds the type byte, up to 20 digits of a size_t and CR LF. to_chars is stopped two bytes
  // short to leave room for CR LF.
  char num[24];
  auto header = [&](char type, std::size_t n) {
    num[0] = type;
    char* end = std::to_chars(num + 1, num + sizeof num - 2, n).ptr;
    *end++ = '\r';
    *end++ = '\n';
    return Append(std::string_view(num, static_cast<std::size_t>(end - num)));
  };
  auto bulk = [&](std::string_view s) {
    if (Status err = header('$', s.size()); !err.Ok()) return err;
    if (Status err = Append(s); !err.Ok()) return err;
    return Append("\r\n");
  };
  // The array count includes the command: GET k is sent as "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n".
  Status err = header('*', args.size() + 1);
  if (err.Ok()) err = bulk(cmd);
  for (std::size_t i = 0; err.Ok() && i < args.size(); ++i) err = bulk(args[i]);
  if (err.Ok()) err = Flush();
  if (!err.Ok()) return {reply_, Break(std::move(err))};

  for (;;) {
    // Bytes already buffered are parsed before reading, so a reply that is already complete needs
    // no read.
    switch (reader_.Next(reply_, mode)) {
      case Reader::Progress::kReply:
        // Only before the first reply is a dropped connection checked for being a TLS port.
        replied_ = true;
        // An error reply fails this request but leaves the connection usable.
        if (reply_.kind == Kind::kError) return {reply_, Status::Error(reply_.str)};
        return {reply_, {}};
      case Reader::Progress::kFault:
        return {reply_, Break(reader_.Fault())};
      case Reader::Progress::kMore:
        break;
    }
    std::span<char> space = reader_.Space(kReadChunk);
    if (ssl_ != nullptr) {
      std::string why;
      const std::size_t got = tlsio::Read(ssl_, space.data(), space.size(), &why);
      // tlsio::Read returns 0 only on failure, with the reason in why.
      if (got == 0) return {reply_, Break(Status::Error("read " + addr_ + ": " + why))};
      reader_.Commit(got);
      continue;
    }
    ssize_t n = ::recv(fd_, space.data(), space.size(), 0);
    if (n > 0) {
      reader_.Commit(static_cast<std::size_t>(n));
    } else if (n == 0) {
      std::string text = "read " + addr_ + ": connection closed by server";
      // For example, a plain client on a TLS-only port is dropped at its first request; the probe
      // adds the hint in that case.
      if (!replied_ && SpeaksTls(addr_)) text += kNeedsTls;
      return {reply_, Break(Status::Error(std::move(text)))};
    } else if (errno != EINTR) {
      const int err = errno;
      std::string text = SysError("read", addr_, err);
      if (!replied_ && err == ECONNRESET && SpeaksTls(addr_)) text += kNeedsTls;
      return {reply_, Break(Status::Error(std::move(text)))};
    }
  }
}

}  // namespace resp
