/*
 * Opens one server connection per worker, each authenticated as the login says, and turns an
 * index-creation reply into a status. OpenConnSet fills a ConnSet in order. On any failure, the
 * connections already opened go to Park, which holds them until the process ends. Every error text
 * passes through Mask first, so the password is not shown.
 */
#include "connset.h"

#include <mutex>
#include <utility>

namespace {

// Connections of a set that failed to open: kept open, unused, until the
// process ends.
void Park(std::vector<std::unique_ptr<resp::Conn>> conns) {
  static std::mutex mu;
  static auto* parked = new std::vector<std::unique_ptr<resp::Conn>>;  // never freed
  std::lock_guard lock(mu);
  for (auto& c : conns) parked->push_back(std::move(c));
}

std::string Mask(std::string text, const std::string& secret) {
  if (secret.empty()) return text;
  // Every occurrence is replaced, even one inside a word. The search resumes just past the
  // inserted "***", so "a pw pw" with secret "pw" gives "a *** ***".
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
    text.replace(at, secret.size(), "***");
  return text;
}

}  // namespace

Status ConnSet::Missing(std::int64_t i) const {
  return Status::Error("no connection for worker " + std::to_string(i) +
                       " (connections: " + std::to_string(conns_.size()) + ")");
}

Result<ConnSet> OpenConnSet(const resp::Endpoint& addr, const Credentials& login,
                            std::int64_t concurrency) {
  const std::string& pass = login.pass;
  if (concurrency < 1) return {{}, Status::Error("concurrency must be at least 1")};
  ConnSet set;
  auto fail = [&](Status err) {
    Park(std::move(set.conns_));
    return Result<ConnSet>{{}, std::move(err)};
  };
  for (std::int64_t i = 0; i < concurrency; ++i) {
    resp::ConnectResult c = resp::Connect(addr);
    if (!c.err.Ok()) return fail(Status::Error(Mask(c.err.Text(), pass)));
    // With a user, "AUTH" is sent even when the password is empty. With neither a user nor a
    // password, nothing is sent before the connection joins the set.
    if (!pass.empty() || !login.user.empty()) {
      resp::Response r =
          login.user.empty() ? c.conn->Do("auth", {pass}) : c.conn->Do("AUTH", {login.user, pass});
      if (!r.err.Ok()) {
        c.conn->Close();
        return fail(Status::Error(Mask(r.err.Text(), pass)));
      }
    }
    set.conns_.push_back(std::move(c.conn));
  }
  return {std::move(set), {}};
}

Status CreateReplyStatus(const resp::Response& response) {
  resp::TextResult t = resp::ToText(response);
  if (!t.err.Ok()) return StatusOf(t.err);
  if (t.text == "OK") return {};
  std::string text = "Create index err: ";
  text.append(t.text);
  text += '\n';
  return Status::Error(std::move(text));
}
