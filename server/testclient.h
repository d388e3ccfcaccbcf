// A blocking RESP client for the server's tests, and the request encoding
// and reply framing it uses.
//
//   TestClient c(port);
//   ASSERT_TRUE(c.Ok());
//   EXPECT_EQ(c.Call({"PING"}), "+PONG\r\n");
//
// One client per thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace searchserver {

// Offset just past the RESP reply starting at pos, or npos if incomplete.
inline std::size_t ReplyEnd(std::string_view b, std::size_t pos) {
  if (pos >= b.size()) return std::string_view::npos;
  const std::size_t eol = b.find("\r\n", pos);
  if (eol == std::string_view::npos) return eol;
  const char kind = b[pos];
  if (kind == '+' || kind == '-' || kind == ':') return eol + 2;
  const long long n = std::stoll(std::string(b.substr(pos + 1, eol - pos - 1)));
  if (kind == '$') return n < 0 ? eol + 2 : (eol + 2 + n + 2 <= b.size() ? eol + 2 + n + 2 : std::string_view::npos);
  std::size_t at = eol + 2;
  for (long long i = 0; i < n; ++i) {
    at = ReplyEnd(b, at);
    if (at == std::string_view::npos) return at;
  }
  return at;
}

inline std::string EncodeRequest(const std::vector<std::string>& args) {
  std::string r = "*" + std::to_string(args.size()) + "\r\n";
  for (const auto& a : args) r += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
  return r;
}

// A blocking test client with a 10 s receive limit, so a missing reply fails
// the test instead of hanging it.
class TestClient {
 public:
  explicit TestClient(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ok_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~TestClient() { close(fd_); }
  bool Ok() const { return ok_; }

  void Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // The next whole reply; "" when the connection ends or times out first.
  std::string Read() {
    for (;;) {
      const std::size_t end = ReplyEnd(buf_, 0);
      if (end != std::string::npos) {
        std::string r = buf_.substr(0, end);
        buf_.erase(0, end);
        return r;
      }
      char chunk[65536];
      const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return "";
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  std::string Call(const std::vector<std::string>& args) {
    Send(EncodeRequest(args));
    return Read();
  }
  // True when the server has closed the connection (after any buffered replies).
  bool Closed() {
    char c;
    return buf_.empty() && recv(fd_, &c, 1, 0) == 0;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::string buf_;
};

}  // namespace searchserver
