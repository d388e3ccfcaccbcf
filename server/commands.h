// The server's data and commands: a keyspace of JSON documents and Vesk
// indexes, the RediSearch-style indexes over the JSON documents, and the
// command table that runs one request and writes its reply.
//
//   Engine engine("");          // no password
//   Session s;
//   std::string out;
//   std::vector<std::string> req = {"PING"};
//   engine.Execute(s, req, out);  // out == "+PONG\r\n"
//
// Command words are case-insensitive. Every failure is an error reply; no
// request can make Execute throw or crash.
//
// With a search delay, every FT.SEARCH and VKS.SEARCH run (answered or
// refused for what it asks) returns no sooner than that long after it started, so a server whose one
// loop runs Execute serves at most one search per delay: a server of known
// capacity, to test load tools against.
//
// Not thread-safe: the event loop runs every request on one thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "textindex.h"

namespace searchserver {

// What the commands know of one client connection.
struct Session {
  bool authenticated = false;
  bool quit = false;  // set by QUIT: close the connection after this reply
};

class Engine {
 public:
  // With a non-empty requirepass every command but AUTH and QUIT needs a
  // successful AUTH first.
  explicit Engine(std::string requirepass, std::chrono::nanoseconds searchDelay = {});

  // Runs one request (args[0] is the command word) and appends its reply.
  void Execute(Session& session, const std::vector<std::string>& args, std::string& out);

  using Args = std::vector<std::string>;
  using Handler = void (Engine::*)(Session&, const Args&, std::string&);

 private:
  // An index of "FT.CREATE": it holds every JSON document of the keyspace.
  struct FtIndex {
    explicit FtIndex(std::vector<FieldSpec> fields) : index(std::move(fields)) {}
    TextIndex index;
    std::string language;
  };
  // A key holds either a JSON document or a Vesk index with its documents.
  struct Value {
    std::shared_ptr<const std::string> json;
    std::unique_ptr<TextIndex> vks;
  };

  void auth(Session&, const Args&, std::string&);
  void ping(Session&, const Args&, std::string&);
  void echo(Session&, const Args&, std::string&);
  void quit(Session&, const Args&, std::string&);
  void command(Session&, const Args&, std::string&);
  void config(Session&, const Args&, std::string&);
  void del(Session&, const Args&, std::string&);
  void dbsize(Session&, const Args&, std::string&);
  void flushall(Session&, const Args&, std::string&);
  void jsonSet(Session&, const Args&, std::string&);
  void jsonGet(Session&, const Args&, std::string&);
  void ftCreate(Session&, const Args&, std::string&);
  void ftDropIndex(Session&, const Args&, std::string&);
  void ftSearch(Session&, const Args&, std::string&);
  void vksCreateIndex(Session&, const Args&, std::string&);
  void vksAddDoc(Session&, const Args&, std::string&);
  void vksSearch(Session&, const Args&, std::string&);

  // Removes key from the keyspace and from every FT index; false if absent.
  bool deleteKey(std::string_view key);

  friend struct CommandTable;

  std::string requirepass_;
  std::chrono::nanoseconds searchDelay_;
  std::unordered_map<std::string, Value, StringHash, std::equal_to<>> keys_;
  std::unordered_map<std::string, std::unique_ptr<FtIndex>, StringHash, std::equal_to<>> ft_;
};

}  // namespace searchserver
