// resp.h: a small blocking client for the Redis protocol (RESP2).
//
//   auto [conn, err] = resp::Connect("127.0.0.1:6379");
//   if (!err.Ok()) return err;
//   std::string_view args[] = {"key", "$", json};
//   resp::Status e = conn->Do("JSON.SET", args).err;
//
// A Conn carries one request at a time: Do writes the whole request, then
// reads exactly one reply into the connection's own Reply, which stays valid
// until the next Do. A Conn is not safe for concurrent use; distinct Conns
// are independent. A transport or protocol failure breaks the connection for
// good: it is closed and every later Do returns the same error.
//
// Reader, the reply parser, owns no socket: it is fed bytes and hands out
// whole replies, so it can be tested on byte strings. A connection is plain
// TCP or TLS (tls.h); the reader and everything above it are the same.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/status.h"

struct ssl_st;  // OpenSSL's SSL

namespace resp {

// The text every error of the client's own begins with.
inline constexpr std::string_view kPrefix = "resp: ";

// Errors are the program's one error type (base/status.h): success, or a
// text. A Status from here is a searchbench::Status.
using searchbench::Status;

enum class Kind { kStatus, kError, kInteger, kBulk, kArray, kNil };

// "status", "error", "integer", "bulk", "array" or "nil".
std::string_view KindName(Kind kind);

// One reply. str holds the text of a status, error or bulk reply; integer the
// value of an integer reply and the element count of an array reply. A null
// bulk and a null array are both kNil.
struct Reply {
  Kind kind = Kind::kNil;
  std::string str;
  std::int64_t integer = 0;
  // The elements of an array, unless it was read with ReadMode::kShape.
  std::vector<Reply> elements;
  // Read with ReadMode::kShape: the first element of an array reply when it
  // is an integer (a search reply's total), else 0.
  std::int64_t head = 0;
};

// How much of a reply to keep. kShape checks a whole array reply byte for
// byte but keeps only its kind and element count: for replies whose content
// is thrown away, it spares building the elements.
enum class ReadMode { kFull, kShape };

// The protocol-fault error: kPrefix, the fault, then a fixed hint.
Status ProtocolError(std::string_view fault);

// Incremental reply parser. Feed bytes (or write into Space and Commit), then
// call Next until it says kMore. After kFault the reader is unusable.
class Reader {
 public:
  Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  enum class Progress { kReply, kMore, kFault };

  void Feed(std::string_view bytes);
  // At least min free bytes to receive into; Commit(n) adds the first n.
  std::span<char> Space(std::size_t min);
  void Commit(std::size_t n);

  // Parses the next whole reply into out (reusing its storage). kMore: not
  // all of it has arrived; the bytes so far are kept and parsing resumes
  // where it stopped, into the same out, which must be passed again until
  // kReply. kFault: malformed bytes; Fault() tells which.
  Progress Next(Reply& out, ReadMode mode = ReadMode::kFull);
  // The protocol error after kFault.
  const Status& Fault() const { return fault_; }
  // Bytes received and not yet consumed by a whole reply.
  std::size_t Buffered() const { return end_ - pos_; }

  // Arrays nested deeper than this are refused when elements are kept.
  static constexpr std::size_t kMaxDepth = 512;

 private:
  struct Frame {
    Reply* array;            // nullptr when the array's elements are not kept
    std::int64_t remaining;  // elements still to read
  };
  Progress Fail(std::string_view fault);
  Progress ReadLine(std::string_view* line);
  Reply* Place();
  bool ElementDone();

  std::unique_ptr<char[]> buf_;
  std::size_t cap_ = 0;
  std::size_t pos_ = 0;       // next byte to parse; bytes before it are done
  std::size_t end_ = 0;       // end of the received bytes
  std::size_t scanFrom_ = 0;  // where the search for the next line feed goes on
  bool inReply_ = false;
  ReadMode mode_ = ReadMode::kFull;
  Reply* root_ = nullptr;
  Reply scratch_;  // where skipped elements go (kShape)
  std::vector<Frame> stack_;
  Status fault_;
};

// What Do returns: the connection's reply and the request's error. For an
// error reply from the server, err carries the reply text (after the "-")
// and the connection stays usable. reply is the connection's own: it is
// valid only until the next Do on the same Conn, which reads into it again;
// copy what must outlive that.
struct Response {
  const Reply& reply;
  Status err;
};

class TlsContext;  // tls.h

// Where to connect: "host:port" ("[v6addr]:port" too; an empty host is this
// machine), over plain TCP, or over TLS with tls. A plain address converts.
struct Endpoint {
  Endpoint(std::string addr) : addr(std::move(addr)) {}  // NOLINT: plain TCP
  Endpoint(const char* addr) : addr(addr) {}             // NOLINT: plain TCP
  Endpoint(std::string addr, std::shared_ptr<const TlsContext> tls)
      : addr(std::move(addr)), tls(std::move(tls)) {}

  std::string addr;
  std::shared_ptr<const TlsContext> tls;  // null: plain TCP
};

class Conn;
struct [[nodiscard]] ConnectResult {
  std::unique_ptr<Conn> conn;
  Status err;
};

class Conn {
 public:
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Sends the request cmd args... as an array of bulk strings and reads one
  // reply. Blocks without a time limit.
  Response Do(std::string_view cmd, std::span<const std::string_view> args,
              ReadMode mode = ReadMode::kFull);
  Response Do(std::string_view cmd, std::initializer_list<std::string_view> args,
              ReadMode mode = ReadMode::kFull) {
    return Do(cmd, std::span<const std::string_view>(args.begin(), args.size()), mode);
  }

  // Closes the socket; later requests fail.
  void Close();
  // Shuts the socket down both ways (TLS too: the socket under it), so that
  // a request in flight on the owning thread returns at once with an error,
  // as does every later one. Safe from any thread, at any time while the
  // Conn exists; does nothing once the connection is closed.
  void ShutDown();
  // True once a failure or Close ended the connection.
  bool Broken() const { return fd_ < 0; }
  const std::string& Addr() const { return addr_; }

 private:
  friend ConnectResult Connect(const Endpoint& endpoint);
  Conn(int fd, ssl_st* ssl, std::shared_ptr<const TlsContext> tls, std::string addr);
  Status Send(const char* p, std::size_t n);
  [[gnu::noinline]] Status SendTls(const char* p, std::size_t n);
  Status Append(std::string_view bytes);
  Status Flush();
  Status Break(Status err);
  void Shut();

  int fd_;
  std::mutex fdMu_;                        // held where fd_ is closed and where ShutDown uses it
  ssl_st* ssl_;                            // null on a plain connection
  std::shared_ptr<const TlsContext> tls_;  // keeps ssl_'s context alive
  bool replied_ = false;                   // a whole reply has come on this connection
  std::string addr_;
  Status broken_;  // the error that broke the connection
  std::size_t wlen_ = 0;
  char wbuf_[4096];
  Reader reader_;
  Reply reply_;
};

// Opens a TCP connection to the endpoint's address. The name is resolved by
// the system; connecting, over all resolved addresses, must finish within
// 30 seconds. Sets TCP_NODELAY and keep-alive probes after 5 idle minutes
// and every 5 minutes after that. A TLS endpoint also completes the TLS
// handshake within those 30 seconds; a server that gives no answer at all to
// the handshake within 10 seconds is taken for one that does not speak TLS.
// A failed handshake is not tried on the next address. Sends nothing else.
// A port that is not a number from 1 to 65535 is refused (InvalidPort)
// before anything is resolved.
ConnectResult Connect(const Endpoint& endpoint);

// True when addr has a port (the text after its last ':') that is not a
// decimal number from 1 to 65535, such as "h:105285" or "h:abc"; the
// resolver would wrap the one and look the other up as a service name. An
// address with no port at all is left to Connect to report.
bool InvalidPort(std::string_view addr);

// Conversions of a reply; a request error passes through unchanged.
// ToText: a status or bulk reply's text (a view into the reply).
struct [[nodiscard]] TextResult {
  std::string_view text;
  Status err;
};
TextResult ToText(const Reply& reply, const Status& err);
inline TextResult ToText(const Response& r) { return ToText(r.reply, r.err); }

// ToList: an array reply's elements (empty when read with kShape).
struct [[nodiscard]] ListResult {
  std::span<const Reply> elements;
  Status err;
};
ListResult ToList(const Reply& reply, const Status& err);
inline ListResult ToList(const Response& r) { return ToList(r.reply, r.err); }

}  // namespace resp
