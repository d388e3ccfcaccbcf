// connset.h: the connection set both back ends share.
//
// One server connection per worker, opened one after another (and
// authenticated, when a password is given) before the back end exists:
//
//   auto [conns, err] = OpenConnSet("127.0.0.1:6379", pass, concurrency);
//   if (!err.Ok()) return err;
//   resp::Conn* c = conns.At(thread_index);  // nullptr outside 0..Size()-1
//
// After opening, the set never changes; worker i alone uses connection i,
// so no lock is taken; ShutDown alone may come from any thread (an
// interrupt). Connections stay open until the process ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "resp/resp.h"
#include "base/status.h"

namespace searchbench {

// Who the connections authenticate as: with a user, "AUTH" user pass (an ACL
// user); without one, "auth" pass when pass is not empty, else nothing. A
// plain password converts.
struct Credentials {
  Credentials(std::string pass) : pass(std::move(pass)) {}  // NOLINT: the default user
  Credentials(const char* pass) : pass(pass) {}             // NOLINT: the default user
  Credentials(std::string user, std::string pass) : user(std::move(user)), pass(std::move(pass)) {}

  std::string user;
  std::string pass;
};

class ConnSet {
 public:
  ConnSet() = default;
  ConnSet(ConnSet&&) = default;
  ConnSet& operator=(ConnSet&&) = default;

  std::size_t Size() const { return conns_.size(); }
  // The connection of worker i, or nullptr when there is none.
  resp::Conn* At(std::int64_t i) const {
    if (i < 0 || static_cast<std::uint64_t>(i) >= conns_.size()) return nullptr;
    return conns_[static_cast<std::size_t>(i)].get();
  }
  // The error for a worker number that has no connection.
  Status Missing(std::int64_t i) const;
  // Shuts every connection down (resp::Conn::ShutDown): calls in flight on
  // them return at once with an error, and so does every later one. Safe
  // from any thread while the set exists.
  void ShutDown() {
    for (const auto& c : conns_) c->ShutDown();
  }

 private:
  friend Result<ConnSet> OpenConnSet(const resp::Endpoint& addr, const Credentials& login,
                                     std::int64_t concurrency);
  std::vector<std::unique_ptr<resp::Conn>> conns_;
};

// Opens concurrency connections to addr (host:port, plain or TLS), strictly
// one after another. Each new connection first authenticates as login says;
// an error reply to it closes that connection and is returned (the password
// masked (MaskPassword) wherever the server's text repeats it as a whole token). On any failure the
// connections opened before stay open and idle until the process ends, and
// no set is returned. concurrency below 1 is an error, with no connect.
Result<ConnSet> OpenConnSet(const resp::Endpoint& addr, const Credentials& login,
                            std::int64_t concurrency);

// text with every whole-token occurrence of pass replaced by "***": an
// occurrence counts when the bytes on either side of it are the text's ends,
// white space, quotes or other ASCII punctuation ("ERR ... 'pw' " gives
// "ERR ... '***' "); inside a word it is left alone, as is every other byte.
// An empty pass changes nothing.
std::string MaskPassword(std::string_view text, std::string_view pass);

// What Create does with the reply to its creation request: "OK" is success;
// a failed conversion to text is returned as it is; any other text t gives
// "Create index err: t\n".
Status CreateReplyStatus(const resp::Response& response);

}  // namespace searchbench
