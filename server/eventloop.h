// The network side: one epoll event loop over non-blocking TCP sockets.
//
//   Server server({.bind = "127.0.0.1", .port = 0});
//   std::string err;
//   if (!server.Listen(&err)) ...;
//   std::thread loop([&] { server.Run(); });
//   ... connect to server.Port() ...
//   server.Stop();  // from any thread or a signal handler
//   loop.join();
//
// Every connection has its own request parser and output buffer. Requests are
// answered in order, pipelined or not; a connection whose output is not being
// read stops being read itself until it drains. A malformed request gets one
// protocol error reply and then that connection, and only it, is closed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "commands.h"

namespace searchserver {

struct ServerOptions {
  std::string bind = "127.0.0.1";
  int port = 6379;  // 0: any free port (see Port)
  std::string requirepass;
  // Every FT.SEARCH and VKS.SEARCH holds the loop this long (see Engine).
  std::chrono::nanoseconds searchDelay{0};
};

class Server {
 public:
  explicit Server(ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens; false with the reason in err.
  bool Listen(std::string* err);
  // The port listened on, once Listen succeeded.
  int Port() const { return port_; }
  // Serves until Stop; then closes every connection and the listener.
  void Run();
  // Makes Run return soon. Safe from any thread and from a signal handler.
  void Stop();

 private:
  struct Conn;
  void accept();
  void onReadable(Conn& c);
  void onWritable(Conn& c);
  void process(Conn& c);
  void close(std::uint64_t id);
  void watch(Conn& c);

  ServerOptions options_;
  Engine engine_;
  int listenFd_ = -1;
  int epollFd_ = -1;
  int wakeFd_ = -1;   // eventfd that Stop writes
  int spareFd_ = -1;  // held back, so that accept can still shed a client at the fd limit
  int port_ = 0;
  std::uint64_t nextId_ = 2;  // 0 and 1 name the listener and the wake fd in epoll
  std::unordered_map<std::uint64_t, std::unique_ptr<Conn>> conns_;
};

}  // namespace searchserver
