/*
 * Drives a RediSearch index over JSON documents through a ConnSet. BuildRediSchema makes the field
 * list that FT.CREATE takes, and NewRediSearchIndex opens the connections before it builds the
 * index around them. Create and Drop use connection 0, while IndexDoc and Search use the worker's
 * own connection. Each of these returns the Missing error when that connection does not exist.
 */
#include "engines/redisearch.h"

#include <array>
#include <span>
#include <string_view>
#include <utility>

namespace searchbench {

std::vector<std::string> BuildRediSchema(const std::string& analyzer) {
  std::vector<std::string> schema;
  // Any analyzer other than "standard" sets the index language to Chinese. The numeric length
  // fields match the keys AppendDocumentJson writes.
  if (analyzer != "standard") schema = {"LANGUAGE", "CHINESE"};
  // One field group a line.
  // clang-format off
  schema.insert(schema.end(), {
      "SCHEMA",
      "$.id", "AS", "id", "TEXT",
      "$.url", "AS", "url", "TEXT", "NOINDEX",
      "$.title", "AS", "title", "TEXT",
      "$.abstract", "AS", "abstract", "TEXT",
      "$.abstract_len", "AS", "abstract_len", "NUMERIC",
      "$.url_len", "AS", "url_len", "NUMERIC",
      "$.title_len", "AS", "title_len", "NUMERIC",
  });
  // clang-format on
  return schema;
}

RediSearchIndex::RediSearchIndex(std::string name,
                                 std::shared_ptr<const std::vector<std::string>> schema,
                                 ConnSet conns)
    : name_(std::move(name)), schema_(std::move(schema)), conns_(std::move(conns)) {}

Status RediSearchIndex::Create() {
  resp::Conn* c = conns_.At(0);
  if (c == nullptr) return conns_.Missing(0);
  std::vector<std::string_view> args = {name_, "ON", "JSON"};
  // A null schema creates the index with no field list. args are views into name_ and the schema,
  // both of which outlive the call.
  if (schema_) args.insert(args.end(), schema_->begin(), schema_->end());
  return CreateReplyStatus(c->Do("FT.CREATE", args));
}

Status RediSearchIndex::Drop() {
  resp::Conn* c = conns_.At(0);
  if (c == nullptr) return conns_.Missing(0);
  // DD also deletes the indexed documents, not only the index.
  return c->Do("FT.DROPINDEX", {name_, "DD"}).err;
}

Status RediSearchIndex::IndexDoc(const DocumentWrapper& doc, std::int64_t thread_index) {
  resp::Conn* c = conns_.At(thread_index);
  if (c == nullptr) return conns_.Missing(thread_index);
  return c->Do("JSON.SET", {doc.Id, "$", doc.Content}).err;
}

SearchResult RediSearchIndex::Search(const std::string& query, const std::string& analyzer,
                                     std::int64_t thread_index) {
  resp::Conn* c = conns_.At(thread_index);
  if (c == nullptr) return {0, conns_.Missing(thread_index)};
  const std::array<std::string_view, 4> args = {name_, query, "LANGUAGE", "chinese"};
  // Any analyzer other than "standard" also passes LANGUAGE chinese, the last two of the four
  // arguments; "standard" sends only the name and the query.
  const std::size_t n = analyzer == "standard" ? 2 : 4;
  // Only the reply's kind and its first element, the total, matter: read it
  // without building the hits.
  const resp::Response response =
      c->Do("FT.SEARCH", std::span(args.data(), n), resp::ReadMode::kShape);
  resp::ListResult hits = resp::ToList(response);
  if (!hits.err.Ok()) return {0, hits.err};
  // When reply.integer is positive, the total is taken from reply.head; otherwise the total is
  // reported as -1, meaning the reply did not say.
  return {response.reply.integer > 0 ? response.reply.head : -1, {}};
}

Result<std::unique_ptr<Index>> NewRediSearchIndex(
    const resp::Endpoint& addr, const Credentials& pass, const std::string& name,
    std::shared_ptr<const std::vector<std::string>> schema, std::int64_t concurrency) {
  auto [conns, err] = OpenConnSet(addr, pass, concurrency);
  if (!err.Ok()) return {nullptr, std::move(err)};
  // Connection failures are returned before any index object exists; name is copied into the
  // index.
  return {std::make_unique<RediSearchIndex>(name, std::move(schema), std::move(conns)), {}};
}

}  // namespace searchbench
