#include "engines/connset.h"

#include <mutex>
#include <utility>

namespace searchbench {

namespace {

// Connections of a set that failed to open: kept open, unused, until the
// process ends.
void Park(std::vector<std::unique_ptr<resp::Conn>> conns) {
  static std::mutex mu;
  static auto* parked = new std::vector<std::unique_ptr<resp::Conn>>;  // never freed
  std::lock_guard lock(mu);
  for (auto& c : conns) parked->push_back(std::move(c));
}

// A byte that can continue a word: an ASCII letter or digit, or any byte of
// a multi-byte UTF-8 character. Everything else (white space, quotes, other
// punctuation, control bytes) delimits a token.
bool WordByte(unsigned char b) {
  return (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || b >= 0x80;
}

}  // namespace

std::string MaskPassword(std::string_view text, std::string_view pass) {
  if (pass.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t done = 0;  // text before this is in out
  for (std::size_t at = text.find(pass); at != std::string_view::npos; at = text.find(pass, at)) {
    const std::size_t end = at + pass.size();
    const bool whole = (at == 0 || !WordByte(static_cast<unsigned char>(text[at - 1]))) &&
                       (end == text.size() || !WordByte(static_cast<unsigned char>(text[end])));
    if (!whole) {
      ++at;
      continue;
    }
    out.append(text.substr(done, at - done));
    out.append("***");
    done = at = end;
  }
  out.append(text.substr(done));
  return out;
}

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
    if (!c.err.Ok()) return fail(c.err);
    if (!pass.empty() || !login.user.empty()) {
      resp::Response r =
          login.user.empty() ? c.conn->Do("auth", {pass}) : c.conn->Do("AUTH", {login.user, pass});
      if (!r.err.Ok()) {
        c.conn->Close();
        return fail(Status::Error(MaskPassword(r.err.Text(), pass)));
      }
    }
    set.conns_.push_back(std::move(c.conn));
  }
  return {std::move(set), {}};
}

Status CreateReplyStatus(const resp::Response& response) {
  resp::TextResult t = resp::ToText(response);
  if (!t.err.Ok()) return t.err;
  if (t.text == "OK") return {};
  std::string text = "Create index err: ";
  text.append(t.text);
  text += '\n';
  return Status::Error(std::move(text));
}

}  // namespace searchbench
