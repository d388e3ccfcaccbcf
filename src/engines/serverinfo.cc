/*
 * Gathers what the results file records of a server: the text of "INFO server" and the module list
 * from "MODULE LIST", both asked on connection 0 of a back end. Each part is filled only when its
 * own request succeeds, so one can be present without the other. The module list is read from each
 * module's key and value pairs, and only "name" and "ver" are kept.
 */
#include "engines/serverinfo.h"

#include <string>
#include <utility>

#include "engines/connset.h"

namespace searchbench {

ServerInfo AskServer(Index& index) {
  ServerInfo info;
  ConnSet* conns = index.Connections();
  // With no connection set or no connection 0, an empty ServerInfo is returned and no request is
  // sent.
  resp::Conn* c = conns ? conns->At(0) : nullptr;
  if (c == nullptr) return info;
  const resp::TextResult text = resp::ToText(c->Do("INFO", {"server"}));
  if (text.err.Ok()) info.info = std::string(text.text);
  const resp::Response modules = c->Do("MODULE", {"LIST"});
  if (modules.err.Ok()) info.modules = ModulesFromReply(modules.reply);
  return info;
}

std::optional<std::vector<ServerModule>> ModulesFromReply(const resp::Reply& reply) {
  if (reply.kind != resp::Kind::kArray) return std::nullopt;
  std::vector<ServerModule> out;
  for (const resp::Reply& m : reply.elements) {
    // A single entry that is not an array makes the whole list absent rather than partly filled.
    if (m.kind != resp::Kind::kArray) return std::nullopt;
    ServerModule sm;
    // The test i + 1 < size skips a trailing key that has no value; unknown keys are ignored, and
    // if a key repeats, its last value wins.
    for (std::size_t i = 0; i + 1 < m.elements.size(); i += 2) {
      const resp::Reply& key = m.elements[i];
      const resp::Reply& val = m.elements[i + 1];
      const std::string text =
          val.kind == resp::Kind::kInteger ? std::to_string(val.integer) : val.str;
      if (key.str == "name") sm.name = text;
      if (key.str == "ver") sm.version = text;
    }
    out.push_back(std::move(sm));
  }
  return out;
}


}  // namespace searchbench
