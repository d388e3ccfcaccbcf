#include "eventloop.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "wire.h"

namespace searchserver {

namespace {

constexpr std::uint64_t kListenerId = 0;
constexpr std::uint64_t kWakeId = 1;
// Requests of one connection are run until this much output waits unsent;
// the rest waits until the client has read it.
constexpr std::size_t kOutputHigh = 1 << 20;
constexpr std::size_t kReadChunk = 64 * 1024;

}  // namespace

struct Server::Conn {
  std::uint64_t id = 0;
  int fd = -1;
  RequestParser parser;
  std::vector<std::string> args;
  std::string out;
  std::size_t outPos = 0;
  Session session;
  bool closing = false;  // close once the output is sent
  // Requests were left in the parser when the output reached kOutputHigh:
  // they run once the output has drained, with no new bytes from the client.
  bool paused = false;
  std::uint32_t events = 0;  // the epoll interest set now registered
  std::size_t pending() const { return out.size() - outPos; }
};

Server::Server(ServerOptions options)
    : options_(std::move(options)), engine_(options_.requirepass, options_.searchDelay) {
  wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

Server::~Server() {
  for (auto& [id, c] : conns_) ::close(c->fd);
  for (int fd : {listenFd_, epollFd_, wakeFd_, spareFd_}) {
    if (fd >= 0) ::close(fd);
  }
}

bool Server::Listen(std::string* err) {
  if (wakeFd_ < 0) {
    *err = std::string("eventfd: ") + std::strerror(errno);
    return false;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const std::string port = std::to_string(options_.port);
  if (const int rc = getaddrinfo(options_.bind.c_str(), port.c_str(), &hints, &res); rc != 0) {
    *err = "resolve " + options_.bind + ": " + gai_strerror(rc);
    return false;
  }
  std::string lastErr = "no address";
  for (addrinfo* a = res; a != nullptr && listenFd_ < 0; a = a->ai_next) {
    const int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      lastErr = std::strerror(errno);
      continue;
    }
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || listen(fd, 4096) != 0) {
      lastErr = std::strerror(errno);
      ::close(fd);
      continue;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    port_ = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                           : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    listenFd_ = fd;
  }
  freeaddrinfo(res);
  if (listenFd_ < 0) {
    *err = "listen on " + options_.bind + ":" + port + ": " + lastErr;
    return false;
  }
  epollFd_ = epoll_create1(EPOLL_CLOEXEC);
  if (epollFd_ < 0) {
    *err = std::string("epoll: ") + std::strerror(errno);
    return false;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kListenerId;
  epoll_ctl(epollFd_, EPOLL_CTL_ADD, listenFd_, &ev);
  ev.data.u64 = kWakeId;
  epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &ev);
  spareFd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
  return true;
}

void Server::Stop() {
  const std::uint64_t one = 1;
  if (wakeFd_ >= 0) {
    [[maybe_unused]] const ssize_t n = write(wakeFd_, &one, sizeof one);
  }
}

void Server::Run() {
  std::vector<epoll_event> events(256);
  bool stopping = false;
  while (!stopping) {
    const int n = epoll_wait(epollFd_, events.data(), static_cast<int>(events.size()), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      const std::uint64_t id = events[i].data.u64;
      if (id == kListenerId) {
        accept();
        continue;
      }
      if (id == kWakeId) {
        stopping = true;
        continue;
      }
      // A connection closed earlier in this batch has left the map.
      const auto it = conns_.find(id);
      if (it == conns_.end()) continue;
      Conn& c = *it->second;
      if (events[i].events & EPOLLOUT) {
        onWritable(c);
      } else if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
        onReadable(c);
      }
    }
  }
  for (auto& [id, c] : conns_) ::close(c->fd);
  conns_.clear();
}

void Server::accept() {
  for (;;) {
    const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if ((errno == EMFILE || errno == ENFILE) && spareFd_ >= 0) {
        // Out of descriptors: take the waiting client and close it at once,
        // rather than have the listener report it again and again.
        ::close(spareFd_);
        const int shed = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (shed >= 0) ::close(shed);
        spareFd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
      }
      return;
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto c = std::make_unique<Conn>();
    c->id = nextId_++;
    c->fd = fd;
    c->events = EPOLLIN;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = c->id;
    if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      ::close(fd);
      continue;
    }
    conns_.emplace(c->id, std::move(c));
  }
}

void Server::onReadable(Conn& c) {
  char buf[kReadChunk];
  const ssize_t n = read(c.fd, buf, sizeof buf);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
    close(c.id);
    return;
  }
  if (n < 0) return;
  c.parser.Feed(std::string_view(buf, static_cast<std::size_t>(n)));
  process(c);
}

void Server::onWritable(Conn& c) { process(c); }

// Sends what it can, runs the buffered requests while the output stays below
// kOutputHigh, and repeats while the socket takes everything; then sets the
// epoll interest: writable while output waits, readable otherwise. Requests
// left over at kOutputHigh are resumed whenever the output drains, here or
// on a later writable event.
void Server::process(Conn& c) {
  for (;;) {
    if (!c.closing && c.pending() == 0) {
      c.paused = false;
      for (;;) {
        if (c.pending() >= kOutputHigh) {
          c.paused = true;
          break;
        }
        const RequestParser::Status s = c.parser.Next(&c.args);
        if (s == RequestParser::Status::kNeedMore) break;
        if (s == RequestParser::Status::kError) {
          AppendError(c.out, "ERR " + c.parser.Error());
          c.closing = true;
          break;
        }
        engine_.Execute(c.session, c.args, c.out);
        if (c.session.quit) {
          c.closing = true;
          break;
        }
      }
    }
    while (c.pending() > 0) {
      const ssize_t n = send(c.fd, c.out.data() + c.outPos, c.pending(), MSG_NOSIGNAL);
      if (n > 0) {
        c.outPos += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && errno == EAGAIN) {
        break;
      } else {
        close(c.id);
        return;
      }
    }
    if (c.pending() == 0) {
      if (c.out.capacity() > 4 * kOutputHigh) {
        std::string().swap(c.out);
      } else {
        c.out.clear();
      }
      c.outPos = 0;
      if (c.closing) {
        close(c.id);
        return;
      }
      if (c.paused) continue;
    }
    break;
  }
  watch(c);
}

void Server::watch(Conn& c) {
  const std::uint32_t want = c.pending() > 0 ? EPOLLOUT : EPOLLIN;
  if (want == c.events) return;
  epoll_event ev{};
  ev.events = want;
  ev.data.u64 = c.id;
  epoll_ctl(epollFd_, EPOLL_CTL_MOD, c.fd, &ev);
  c.events = want;
}

void Server::close(std::uint64_t id) {
  const auto it = conns_.find(id);
  if (it == conns_.end()) return;
  epoll_ctl(epollFd_, EPOLL_CTL_DEL, it->second->fd, nullptr);
  ::close(it->second->fd);
  conns_.erase(it);
}

}  // namespace searchserver
