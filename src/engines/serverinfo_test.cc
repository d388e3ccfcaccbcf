/*
 * Checks ModulesFromReply on hand-built replies: a one-module list whose version arrives as an
 * integer, and non-array replies that give no list.
 */
#include "engines/serverinfo.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace searchbench {
namespace {

// Builds a reply of one kind with no elements; tests fill elements themselves.
resp::Reply reply(resp::Kind kind, std::string str = "", std::int64_t integer = 0) {
  resp::Reply r;
  r.kind = kind;
  r.str = std::move(str);
  r.integer = integer;
  return r;
}

TEST(ServerInfo, ModulesFromReply) {
  resp::Reply mods = reply(resp::Kind::kArray), m = reply(resp::Kind::kArray);
  m.elements = {reply(resp::Kind::kBulk, "name"), reply(resp::Kind::kBulk, "search"),
                reply(resp::Kind::kBulk, "ver"), reply(resp::Kind::kInteger, "", 10205)};
  mods.elements.push_back(m);
  const auto modules = ModulesFromReply(mods);
  ASSERT_TRUE(modules);
  ASSERT_EQ(modules->size(), 1u);
  EXPECT_EQ((*modules)[0].name, "search");
  EXPECT_EQ((*modules)[0].version, "10205");
  // A server that refused the request: absent, not an error.
  EXPECT_FALSE(ModulesFromReply(reply(resp::Kind::kError, "ERR no")));
  // A bulk text is not an array either, so it too gives no list.
  EXPECT_FALSE(ModulesFromReply(reply(resp::Kind::kBulk, "no")));
}

}  // namespace
}  // namespace searchbench
