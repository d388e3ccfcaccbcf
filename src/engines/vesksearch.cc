/*
 * Implements the Vesk back end: it builds the mapping JSON text, sends "VKS." commands and DEL on
 * connections picked from a ConnSet, and reads the match count from search replies by scanning
 * text. Create and Drop always use connection 0, while IndexDoc and Search use the connection for
 * the worker's thread index. When that connection does not exist, ConnSet's Missing error is
 * returned and no request is sent.
 */
#include "engines/vesksearch.h"

#include <charconv>
#include <string_view>
#include <system_error>
#include <utility>

#include "input/jsontext.h"

namespace searchbench {

// Both text fields get the same analyzer, and the threshold stays a string, so
// "18446744073709551615" reaches the mapping unchanged with no numeric range check.
std::string BuildVksSchema(const std::string& analyzer, const std::string& compressThresholdStr) {
  auto type = [](const char* t) {
    JsonObject o;
    o.Set("type", t);
    return o;
  };
  auto text = [&] {
    JsonObject o = type("text");
    o.Set("analyzer", analyzer);
    return o;
  };
  JsonObject url = type("keyword");
  // The url is kept as a keyword but marked as not indexed.
  url.Set("index", false);

  JsonObject properties;
  properties.Set("abstract", text());
  properties.Set("abstract_len", type("integer"));
  properties.Set("id", type("keyword"));
  properties.Set("title", text());
  properties.Set("title_len", type("integer"));
  properties.Set("url", std::move(url));
  properties.Set("url_len", type("integer"));
  JsonObject mappings;
  mappings.Set("properties", std::move(properties));

  JsonObject compress;
  compress.Set("enable", true);
  compress.Set("size", compressThresholdStr);
  JsonObject settings;
  settings.Set("compress_doc", std::move(compress));

  JsonObject root;
  root.Set("mappings", std::move(mappings));
  root.Set("settings", std::move(settings));
  return JsonText(root);
}

// The first "total": anywhere counts, even one nested inside a hit. Only spaces are skipped after
// the colon, then from_chars reads an integer: "total": 3051 gives 3051, while a quote, a negative
// value, an overflow or the end of the text gives -1.
std::int64_t VksTotal(std::string_view reply) {
  constexpr std::string_view kKey = "\"total\":";
  const std::size_t at = reply.find(kKey);
  if (at == std::string_view::npos) return -1;
  std::size_t p = at + kKey.size();
  while (p < reply.size() && reply[p] == ' ') ++p;
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(reply.data() + p, reply.data() + reply.size(), v);
  if (ec != std::errc() || v < 0) return -1;
  return v;
}

VeskSearchIndex::VeskSearchIndex(std::string name, std::string schema, ConnSet conns)
    : name_(std::move(name)), schema_(std::move(schema)), conns_(std::move(conns)) {}

Status VeskSearchIndex::Create() {
  resp::Conn* c = conns_.At(0);
  if (c == nullptr) return conns_.Missing(0);
  return CreateReplyStatus(c->Do("VKS.CREATEINDEX", {name_, schema_}));
}

Status VeskSearchIndex::Drop() {
  resp::Conn* c = conns_.At(0);
  if (c == nullptr) return conns_.Missing(0);
  return c->Do("DEL", {name_}).err;
}

Status VeskSearchIndex::IndexDoc(const DocumentWrapper& doc, std::int64_t thread_index) {
  resp::Conn* c = conns_.At(thread_index);
  if (c == nullptr) return conns_.Missing(thread_index);
  return c->Do("VKS.ADDDOC", {name_, doc.Content, "WITH_ID", doc.Id}).err;
}

SearchResult VeskSearchIndex::Search(const std::string& query, const std::string& /*analyzer*/,
                                     std::int64_t thread_index) {
  resp::Conn* c = conns_.At(thread_index);
  // An error return carries total 0.
  if (c == nullptr) return {0, conns_.Missing(thread_index)};
  // An array reply is refused by its kind alone, so its elements are not built.
  resp::TextResult result =
      resp::ToText(c->Do("VKS.SEARCH", {name_, query}, resp::ReadMode::kShape));
  if (!result.err.Ok()) return {0, result.err};
  // A text with no total, such as "OK", succeeds with total -1.
  return {VksTotal(result.text), {}};
}

Result<std::unique_ptr<Index>> NewVeskSearchIndex(const resp::Endpoint& addr,
                                                  const Credentials& pass, const std::string& name,
                                                  std::string schema, std::int64_t concurrency) {
  // Concurrency below 1 fails here, and no back end is made.
  auto [conns, err] = OpenConnSet(addr, pass, concurrency);
  if (!err.Ok()) return {nullptr, std::move(err)};
  return {std::make_unique<VeskSearchIndex>(name, std::move(schema), std::move(conns)), {}};
}

}  // namespace searchbench
