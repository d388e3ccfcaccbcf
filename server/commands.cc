// The command table, connection-level and key commands, and JSON.SET/JSON.GET.
// The search-index commands are in indexcommands.cc.
#include "commands.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <thread>

#include "jsonvalue.h"
#include "wire.h"

namespace searchserver {

// One row of the command table. Execute finds the row by the lower-cased first word, refuses it
// before AUTH unless beforeAuth is set, checks arity against the whole word count, and only then
// calls handler on the Engine through the member pointer.
struct CommandSpec {
  std::string_view name;  // lower case
  // Examples: "echo" with 2 takes exactly ECHO x; "json.set" with -4 takes JSON.SET key $ json and
  // also a fifth word, which the handler itself checks.
  int arity;              // n: exactly n words; -n: at least n (command word included)
  Engine::Handler handler;
  bool beforeAuth;        // allowed before AUTH when a password is required
};

// Being a friend of Engine lets this struct take the addresses of the private handlers for the
// table.
struct CommandTable {
  static const CommandSpec* Find(std::string_view word) {
    // The map is built on the first call only (the language makes that initialisation run once
    // even across threads) and is never freed; its string_view keys point into the literals of the
    // static array, which live as long as the program.
    static const auto* table = [] {
      static const CommandSpec kCommands[] = {
          {"auth", -2, &Engine::auth, true},
          {"quit", -1, &Engine::quit, true},
          {"ping", -1, &Engine::ping, false},
          {"echo", 2, &Engine::echo, false},
          {"command", -1, &Engine::command, false},
          {"config", -2, &Engine::config, false},
          {"del", -2, &Engine::del, false},
          {"dbsize", 1, &Engine::dbsize, false},
          {"flushall", -1, &Engine::flushall, false},
          {"json.set", -4, &Engine::jsonSet, false},
          {"json.get", -2, &Engine::jsonGet, false},
          {"ft.create", -2, &Engine::ftCreate, false},
          {"ft.dropindex", -2, &Engine::ftDropIndex, false},
          {"ft.search", -3, &Engine::ftSearch, false},
          {"vks.createindex", 3, &Engine::vksCreateIndex, false},
          {"vks.adddoc", 5, &Engine::vksAddDoc, false},
          {"vks.search", 3, &Engine::vksSearch, false},
      };
      auto* m = new std::unordered_map<std::string_view, const CommandSpec*>();
      for (const CommandSpec& c : kCommands) m->emplace(c.name, &c);
      return m;
    }();
    // Only ASCII A to Z are lowered; other bytes pass through unchanged, so "FT.Search" becomes
    // "ft.search". A word longer than the 32-byte buffer cannot equal any name in the table and is
    // reported as unknown.
    char lower[32];
    if (word.size() > sizeof lower) return nullptr;
    for (std::size_t i = 0; i < word.size(); ++i) {
      lower[i] = word[i] >= 'A' && word[i] <= 'Z' ? static_cast<char>(word[i] - 'A' + 'a') : word[i];
    }
    // The view covers exactly word.size() bytes of the buffer, which is never NUL-terminated and
    // needs no terminator.
    const auto it = table->find(std::string_view(lower, word.size()));
    return it == table->end() ? nullptr : it->second;
  }
};

namespace {

// A client text as shown inside an error reply: at most 128 bytes.
std::string_view clip(std::string_view s) { return s.substr(0, 128); }

// Compares without telling, through timing, where the texts first differ.
bool sameSecret(std::string_view a, std::string_view b) {
  // For equal lengths every byte pair is XORed and ORed into diff, so a single differing byte
  // leaves diff nonzero however early it occurs.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Returns at until, not before. Sleeps until shortly before it, then spins: a
// sleep alone wakes tens of microseconds late, and a spin alone would burn a
// core for the whole delay.
void holdUntil(std::chrono::steady_clock::time_point until) {
  // Example: with 1 ms left the thread sleeps about 800 µs and spins for the rest; with 200 µs or
  // less left, or with until already past, it does not sleep at all.
  constexpr auto kSpin = std::chrono::microseconds(200);
  if (const auto now = std::chrono::steady_clock::now(); until - now > kSpin) {
    std::this_thread::sleep_for(until - now - kSpin);
  }
  while (std::chrono::steady_clock::now() < until) {
  }
}

}  // namespace

// A zero searchDelay, the default, means searches are never held.
Engine::Engine(std::string requirepass, std::chrono::nanoseconds searchDelay)
    : requirepass_(std::move(requirepass)), searchDelay_(searchDelay) {}

// The checks run in a fixed order: empty request, unknown word, missing AUTH, arity, then the
// handler. Because auth comes before arity, an unauthenticated FT.SEARCH gets NOAUTH rather than
// an arity error.
void Engine::Execute(Session& session, const Args& args, std::string& out) {
  if (args.empty()) {
    AppendError(out, "ERR empty request");
    return;
  }
  const CommandSpec* cmd = CommandTable::Find(args[0]);
  if (cmd == nullptr) {
    std::string msg = "ERR unknown command '";
    msg.append(clip(args[0])).append("', with args beginning with: ");
    // Up to three arguments after the word are quoted, each clipped to 128 bytes and followed by a
    // space, as in "'a' 'b' ".
    for (std::size_t i = 1; i < args.size() && i <= 3; ++i) msg.append(1, '\'').append(clip(args[i])).append("' ");
    AppendError(out, msg);
    return;
  }
  if (!requirepass_.empty() && !session.authenticated && !cmd->beforeAuth) {
    AppendError(out, "NOAUTH Authentication required.");
    return;
  }
  // The count is capped at 2^30 before the cast to int, so a huge request cannot overflow it;
  // every arity in the table is far smaller than that cap, so the comparison still gives the right
  // answer.
  const auto n = static_cast<int>(std::min<std::size_t>(args.size(), 1 << 30));
  // Example: DEL alone has n = 1 against -2, so it is refused; VKS.SEARCH needs exactly 3 words.
  if ((cmd->arity > 0 && n != cmd->arity) || (cmd->arity < 0 && n < -cmd->arity)) {
    AppendError(out, "ERR wrong number of arguments for '" + std::string(cmd->name) + "' command");
    return;
  }
  // The deadline is taken before the handler runs, so the hold includes the search's own time. A 5
  // ms delay and a 2 ms search hold about 3 ms more; a search slower than the delay returns at
  // once.
  if (searchDelay_.count() > 0 && (cmd->handler == &Engine::ftSearch || cmd->handler == &Engine::vksSearch)) {
    const auto until = std::chrono::steady_clock::now() + searchDelay_;
    (this->*(cmd->handler))(session, args, out);
    holdUntil(until);
    return;
  }
  (this->*(cmd->handler))(session, args, out);
}

// Arity guarantees at least two words. Anything above three is a syntax error before the password
// is even looked at.
void Engine::auth(Session& session, const Args& args, std::string& out) {
  if (args.size() > 3) {
    AppendError(out, "ERR syntax error");
    return;
  }
  if (requirepass_.empty()) {
    AppendError(out,
                "ERR AUTH <password> called without any password configured for the default user. "
                "Are you sure your configuration is correct?");
    return;
  }
  // AUTH password, or AUTH default password.
  const bool userOk = args.size() == 2 || args[1] == "default";
  // args.back() is the password in both forms, AUTH pw and AUTH default pw. A failed AUTH clears
  // authenticated even after an earlier success, so the session must authenticate again.
  if (!userOk || !sameSecret(args.back(), requirepass_)) {
    session.authenticated = false;
    AppendError(out, "WRONGPASS invalid username-password pair or user is disabled.");
    return;
  }
  session.authenticated = true;
  AppendStatus(out, "OK");
}

// Arity -1 admits any count, so this handler refuses more than one argument itself, in the same
// wording as the arity check.
void Engine::ping(Session&, const Args& args, std::string& out) {
  if (args.size() > 2) {
    AppendError(out, "ERR wrong number of arguments for 'ping' command");
  } else if (args.size() == 2) {
    AppendBulk(out, args[1]);
  } else {
    AppendStatus(out, "PONG");
  }
}

void Engine::echo(Session&, const Args& args, std::string& out) { AppendBulk(out, args[1]); }

void Engine::quit(Session& session, const Args&, std::string& out) {
  session.quit = true;
  AppendStatus(out, "OK");
}

// Clients such as redis-cli ask for command documentation; there is none.
void Engine::command(Session&, const Args&, std::string& out) { AppendArrayHeader(out, 0); }

// Only what redis-benchmark reads at start: CONFIG GET save / appendonly.
void Engine::config(Session&, const Args& args, std::string& out) {
  // Arity -2 guarantees args[1]. Only GET is accepted; any other subcommand is refused before its
  // argument count is checked.
  if (!EqualsNoCase(args[1], "get")) {
    AppendError(out, "ERR CONFIG subcommand not supported: only CONFIG GET");
    return;
  }
  if (args.size() != 3) {
    AppendError(out, "ERR wrong number of arguments for 'config|get' command");
    return;
  }
  if (EqualsNoCase(args[2], "save")) {
    AppendArrayHeader(out, 2);
    AppendBulk(out, "save");
    AppendBulk(out, "");
  } else if (EqualsNoCase(args[2], "appendonly")) {
    AppendArrayHeader(out, 2);
    AppendBulk(out, "appendonly");
    AppendBulk(out, "no");
  } else {
    // Any other parameter name gets an empty array, not an error.
    AppendArrayHeader(out, 0);
  }
}

// Only JSON values are held in the FT indexes, so a key holding a Vesk index skips the removal
// loop; the entry is erased after the indexes drop it.
bool Engine::deleteKey(std::string_view key) {
  const auto it = keys_.find(key);
  if (it == keys_.end()) return false;
  if (it->second.json) {
    for (auto& [name, ft] : ft_) ft->index.Remove(key);
  }
  keys_.erase(it);
  return true;
}

void Engine::del(Session&, const Args& args, std::string& out) {
  std::int64_t n = 0;
  // Each key is looked up as it comes, so a key named twice counts once: DEL a a on an existing a
  // gives 1.
  for (std::size_t i = 1; i < args.size(); ++i) n += deleteKey(args[i]) ? 1 : 0;
  AppendInteger(out, n);
}

void Engine::dbsize(Session&, const Args&, std::string& out) {
  AppendInteger(out, static_cast<std::int64_t>(keys_.size()));
}

void Engine::flushall(Session&, const Args&, std::string& out) {
  // All keys go, Vesk indexes included. Each FT index stays defined and is rebuilt empty with its
  // own fields; its language is kept.
  keys_.clear();
  for (auto& [name, ft] : ft_) ft->index = TextIndex(ft->index.Fields());
  AppendStatus(out, "OK");
}

// JSON.SET key $ json [NX|XX]: the document is parsed; bad JSON stores nothing.
void Engine::jsonSet(Session&, const Args& args, std::string& out) {
  // Checks run in order: option word, path, JSON parse, key type, NX/XX. Bad JSON is therefore
  // reported even when NX would have skipped the write.
  bool nx = false, xx = false;
  if (args.size() == 5) {
    nx = EqualsNoCase(args[4], "nx");
    xx = EqualsNoCase(args[4], "xx");
  }
  if (args.size() > 5 || (args.size() == 5 && !nx && !xx)) {
    AppendError(out, "ERR syntax error: JSON.SET key $ json [NX|XX]");
    return;
  }
  const std::string& key = args[1];
  if (args[2] != "$" && args[2] != ".") {
    AppendError(out, "ERR only the root path ($ or .) can be set");
    return;
  }
  nlohmann::json doc;
  std::string err;
  if (!ParseJson(args[3], &doc, &err)) {
    AppendError(out, "ERR bad JSON: " + err);
    return;
  }
  const auto it = keys_.find(key);
  // A key whose Value has no json holds a Vesk index; it cannot be overwritten by a document.
  if (it != keys_.end() && !it->second.json) {
    AppendError(out, "WRONGTYPE Operation against a key holding the wrong kind of value");
    return;
  }
  // NX on an existing key, or XX on a missing one, stores nothing and replies with a null bulk
  // string.
  if ((nx && it != keys_.end()) || (xx && it == keys_.end())) {
    AppendNullBulk(out);
    return;
  }
  // What is stored is the parsed document dumped again, not the client's text. A single shared
  // copy of that text goes to the keyspace and to each FT index's Put, together with the parsed
  // document.
  auto text = std::make_shared<const std::string>(DumpJson(doc));
  for (auto& [name, ft] : ft_) ft->index.Put(key, doc, text);
  if (it != keys_.end()) {
    it->second.json = std::move(text);
  } else {
    // operator[] inserts a fresh Value, and its json is then set.
    keys_[key].json = std::move(text);
  }
  AppendStatus(out, "OK");
}

// JSON.GET key [path]: the whole document ("." or no path), or wrapped in an
// array for "$", as JSONPath results are.
void Engine::jsonGet(Session&, const Args& args, std::string& out) {
  // Arity -2 guarantees the key. A third word is accepted only if it is "$" or ".".
  if (args.size() > 3 || (args.size() == 3 && args[2] != "$" && args[2] != ".")) {
    AppendError(out, "ERR only JSON.GET key [$ | .] is supported");
    return;
  }
  const auto it = keys_.find(args[1]);
  if (it == keys_.end()) {
    AppendNullBulk(out);
    return;
  }
  if (!it->second.json) {
    AppendError(out, "WRONGTYPE Operation against a key holding the wrong kind of value");
    return;
  }
  // Example: a stored {} comes back as [{}] for "$", and as {} for "." or for no path at all.
  if (args.size() == 3 && args[2] == "$") {
    std::string wrapped;
    wrapped.reserve(it->second.json->size() + 2);
    wrapped.append(1, '[').append(*it->second.json).append(1, ']');
    AppendBulk(out, wrapped);
  } else {
    AppendBulk(out, *it->second.json);
  }
}

}  // namespace searchserver
