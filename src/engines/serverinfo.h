// serverinfo.h: what the results file records of the server, asked before a
// run on a back end's first connection.
//
//   ServerInfo info = AskServer(*index);   // before the run starts
//
// Thread rules: AskServer uses connection 0 of the back end, so it runs on
// the main thread while no worker exists.
#pragma once

#include <optional>
#include <vector>

#include "engines/index.h"
#include "resp/resp.h"
#include "stats/results.h"

namespace searchbench {

// "INFO server" and "MODULE LIST" on connection 0 of index; each part absent
// when the server refuses it or the request fails (also when index has no
// connections).
ServerInfo AskServer(Index& index);

// The modules of a MODULE LIST reply (an array of [name, n, ver, v, ...]
// arrays); absent when the reply is not such an array (an error reply).
std::optional<std::vector<ServerModule>> ModulesFromReply(const resp::Reply& reply);

}  // namespace searchbench
