// Helpers for the tests that fill a TextIndex by hand and read its matches.
//
//   TextIndex ix = ...;
//   put(ix, "doc:1", {{"title", "River delta"}});
//   EXPECT_EQ(keysOf(ix.Search(q, 0, 10)), (std::vector<std::string>{"doc:1"}));
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "textindex.h"

namespace searchserver {

// Stores doc under key, with its text as the stored reply.
inline void put(TextIndex& ix, const std::string& key, const nlohmann::json& doc) {
  ix.Put(key, doc, std::make_shared<const std::string>(doc.dump()));
}

// The keys of r's hits, in their order.
inline std::vector<std::string> keysOf(const TextIndex::Result& r) {
  std::vector<std::string> keys;
  for (const auto& h : r.hits) keys.push_back(*h.key);
  return keys;
}

}  // namespace searchserver
